#include "kova/testing/container_builder.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>

#include "kova/common/byte_cursor.hpp"

namespace kova::testing {
namespace {

using Sink = std::function<bool(std::span<const std::uint8_t>)>;

constexpr std::size_t kChunk = 1 << 20;

// Hands the member's bytes to sink in chunks of at most about kChunk bytes.
bool emit_member_data(const ContainerMember& m, const Sink& sink) {
  if (m.data.empty() || m.repeat == 0) return true;
  // Small data is tiled into one chunk first so a long repeat does not mean tiny writes.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kChunk / m.data.size());
  std::vector<std::uint8_t> tile;
  const std::uint64_t tile_copies = std::min(per_chunk, m.repeat);
  tile.reserve(m.data.size() * tile_copies);
  for (std::uint64_t i = 0; i < tile_copies; ++i)
    tile.insert(tile.end(), m.data.begin(), m.data.end());
  std::uint64_t left = m.repeat;
  for (; left >= tile_copies; left -= tile_copies)
    if (!sink(tile)) return false;
  return sink(std::span(tile).first(static_cast<std::size_t>(left * m.data.size())));
}

std::vector<const ContainerMember*> in_container_order(std::span<const ContainerMember> members,
                                                       const ContainerKnobs& knobs) {
  std::vector<const ContainerMember*> order;
  for (const auto& m : members) order.push_back(&m);
  if (knobs.sort)
    std::ranges::stable_sort(order, [](const ContainerMember* a, const ContainerMember* b) {
      return std::ranges::lexicographical_compare(common::as_bytes(a->path),
                                                  common::as_bytes(b->path));
    });
  return order;
}

bool emit_container(std::span<const ContainerMember> members, const ContainerKnobs& knobs,
                    const Sink& sink) {
  const auto order = in_container_order(members, knobs);
  const std::vector<std::uint8_t> head = build_container_head(members, knobs);
  if (!sink(head)) return false;
  for (const auto* m : order)
    if (!emit_member_data(*m, sink)) return false;
  const std::vector<std::uint8_t> padding(knobs.data_padding, 0);
  return sink(padding);
}

}  // namespace

std::array<std::uint8_t, 32> container_member_digest(const ContainerMember& member) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 setup failed");
  std::uint8_t length[2];
  common::store_u16be(length, static_cast<std::uint16_t>(member.path.size()));
  const Sink update = [&](std::span<const std::uint8_t> b) {
    return EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1;
  };
  std::array<std::uint8_t, 32> out{};
  unsigned int out_len = 0;
  if (!update(length) || !update(common::as_bytes(member.path)) ||
      !emit_member_data(member, update) || EVP_DigestFinal_ex(ctx.get(), out.data(), &out_len) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::vector<std::uint8_t> build_container_head(std::span<const ContainerMember> members,
                                               const ContainerKnobs& knobs) {
  std::vector<std::uint8_t> table;
  std::uint64_t data_length = knobs.data_padding;
  for (const auto* m : in_container_order(members, knobs)) {
    std::uint8_t fixed[8];
    common::store_u16be(fixed, static_cast<std::uint16_t>(m->path.size()));
    table.insert(table.end(), fixed, fixed + 2);
    table.insert(table.end(), m->path.begin(), m->path.end());
    common::store_u64be(fixed, m->size());
    table.insert(table.end(), fixed, fixed + 8);
    const auto digest = container_member_digest(*m);
    table.insert(table.end(), digest.begin(), digest.end());
    data_length += m->size();
  }
  table.resize(table.size() + knobs.table_padding, 0);

  std::vector<std::uint8_t> head = {'K', 'V', 'B', '1', 0x01, 0x00};
  head.resize(kTableOffset);
  common::store_u32be(head.data() + kMemberCountOffset, static_cast<std::uint32_t>(members.size()));
  common::store_u64be(head.data() + kDataLengthOffset, data_length);
  common::store_u32be(head.data() + kTableLengthOffset, static_cast<std::uint32_t>(table.size()));
  head.insert(head.end(), table.begin(), table.end());
  return head;
}

std::vector<std::uint8_t> build_container(std::span<const ContainerMember> members,
                                          const ContainerKnobs& knobs) {
  std::vector<std::uint8_t> out;
  emit_container(members, knobs, [&](std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return true;
  });
  return out;
}

common::IoResult<void> write_container_file(const std::filesystem::path& file,
                                            std::span<const ContainerMember> members,
                                            const ContainerKnobs& knobs) {
  common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(common::IoError::last());
  common::IoError error;
  const bool ok = emit_container(members, knobs, [&](std::span<const std::uint8_t> b) {
    auto r = common::write_all(fd.get(), b);
    if (!r) error = r.error();
    return r.has_value();
  });
  if (!ok) return std::unexpected(error);
  return fd.close();
}

}  // namespace kova::testing
