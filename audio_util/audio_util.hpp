// Down-mixing to mono and the streaming linear resampler to 16 kHz.
#pragma once
