/*
 * Sends the text that GetBtreeStruct returns, whatever the request says, and sets no header
 * itself.
 */
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"

namespace finalHandlers {

void TreeFinalHandler(platform::http::ResponseWriter& writer, const platform::http::Request&) {
    writer.Write(bTreeHandling::NewBtree().GetBtreeStruct());
}

}  // namespace finalHandlers
