// Audio input through the PulseAudio client API (PipeWire desktops serve the same API).
//
// Devices are PulseAudio sources: the name is the source's name (what a stream connects to), the
// label its description ("Monitor of …" for what an output plays). The backend keeps one
// connection of its own for the device list: on its `pa_threaded_mainloop` thread it follows the
// server's source events and republishes the list, which `known_input_devices` hands out without
// waiting, so the main thread never waits for the sound server. Every other call (made by a
// capture thread) opens its own connection with its own loop thread and waits for the answers
// until the deadline it is given at most, so a sound server that does not answer cannot hold a
// session's start longer than the start allows. A stream keeps its connection for
// its whole life; its callbacks run on that connection's thread. The client library is opened on
// first use (pulse_module.hpp): the device list's connection is set up on a short-lived thread of
// its own, so making the backend costs its caller neither the library's loading nor the server.
// The backend's destructor waits for that thread and stops the device list's thread.
#pragma once

#include <memory>

#include "platform/audio_backend.hpp"

namespace platform {

std::shared_ptr<AudioBackend> pulse_backend();

}  // namespace platform
