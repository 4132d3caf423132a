// Binding of the Parakeet engine library.
#pragma once
