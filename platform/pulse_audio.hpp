// Audio input through the PulseAudio client API (PipeWire desktops serve the same API).
//
// Devices are PulseAudio sources: the name is the source's name (what a stream connects to), the
// label its description ("Monitor of …" for what an output plays). Every call opens its own
// connection with its own `pa_threaded_mainloop` thread, so no PulseAudio call ever runs on the
// caller's thread or on a GUI loop; the caller only waits, at most a few seconds for the connect
// and for each request, so a sound server that does not answer cannot hold anyone forever. A
// stream keeps its connection for its whole life; its callbacks run on that connection's thread.
#pragma once

#include <memory>

#include "platform/audio_backend.hpp"

namespace platform {

std::shared_ptr<AudioBackend> pulse_backend();

}  // namespace platform
