// vault.meta layouts: the dispatching parser, the vault module and both version-2 parsers on
// the same bytes.

#include "fuzz_support.hpp"
#include "kova/protocol/vault.hpp"
#include "kova/protocol/vault_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto any = protocol::parse_vault_meta_any(bytes);
  if (any) {
    fuzz::check(size >= protocol::kVaultMetaBaseSize, "parsed vault.meta shorter than its base");
  }
  fuzz::check(protocol::LockedVault::parse(bytes).has_value() == any.has_value(),
              "the vault module and the dispatching parser disagree");
  if (auto ntv5 = protocol::parse_vault_meta_extended(bytes); ntv5 && ntv5->extensions.blob) {
    const std::size_t n = ntv5->extensions.blob->bytes.size();
    fuzz::check(n >= 1 && n <= 65'536, "NTV5 blob size out of bounds");
  }
  if (auto ntv6 = protocol::parse_vault_meta_group(bytes)) {
    fuzz::check(ntv6->group.group_key_epoch != 0, "NTV6 accepted with epoch 0");
    fuzz::check(size == 445 + ntv6->group.group_blob.size(), "NTV6 size does not match its blob");
  }
  return 0;
}
