// The backup container: header, member table and member digests, read from memory.

#include "fuzz_support.hpp"
#include "kova/format/backup_container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> bytes(data, size);
  format::MemoryContainerReader table_reader(bytes);
  auto table = format::open_and_parse_member_table(table_reader);

  format::MemoryContainerReader reader(bytes);
  auto verified = format::read_and_verify_container(reader);
  if (verified) {
    fuzz::check(table.has_value() && *table == *verified, "verified members differ from the table");
    std::uint64_t total = 0;
    for (const auto& member : *verified) {
      fuzz::check(member.size <= size - total, "verified members exceed the container");
      total += member.size;
    }
  }
  return 0;
}
