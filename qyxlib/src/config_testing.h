#pragma once
// For the library's own tests: forget every setting, as a fresh process would start.
namespace qyx::config::internal {
void ResetStoreForTesting();
}  // namespace qyx::config::internal
