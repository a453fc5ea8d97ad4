#include "tessaran/stage0_ext2.hpp"

namespace stage0_ext2 {

// No routes are registered yet: the multiplexer answers every request with 404.
void initializeMiddleware() {}

}  // namespace stage0_ext2
