#pragma once
// The route table: one middleware chain per route, registered on the process-wide multiplexer.

namespace stage0_ext2 {

void initializeMiddleware();

}  // namespace stage0_ext2
