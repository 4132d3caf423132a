#include "parakeet/parakeet.hpp"
