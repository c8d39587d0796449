/*
 * Supplies the default cancel(), which reports not-implemented unless an adapter overrides it.
 */
#include "assistant/providers/types.h"

namespace velk::assistant::providers {

boost::asio::awaitable<ProviderResult<void>> ProviderAdapter::cancel() {
  co_return std::unexpected(ProviderError::not_implemented());
}

}  // namespace velk::assistant::providers
