// The PulseAudio client library, opened on first use rather than at start-up: the module
// libmm_pulse.so needs libpulse (and with it libsndfile and its codecs), and the pa_ functions
// pulse_audio.cpp calls are defined here as forwarders into it, so it calls them as before. Every
// way into the sound server (a connection, the device watch) loads the module first and turns a
// failure into its own error.
//
// Any thread may load; the module is loaded once and stays loaded for the life of the process.
// A forwarder called before its module loaded is a fault of the program and aborts.
#pragma once

#include "platform/result.hpp"

namespace platform {

// "the sound server client (PulseAudio) could not be loaded: {reason}".
Status load_pulse();

}  // namespace platform
