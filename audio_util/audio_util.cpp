#include "audio_util/audio_util.hpp"
