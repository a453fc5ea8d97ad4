#pragma once
// The start-up tree loader: rebuilds the process-wide tree from the node files.

namespace stage0_ext1 {

// Returns when the tree is complete; ends the process itself on failure.
void initializeBtree();

}  // namespace stage0_ext1
