#include "tessaran/stage0_ext1.hpp"

namespace stage0_ext1 {

// The store starts empty until node files are loaded.
void initializeBtree() {}

}  // namespace stage0_ext1
