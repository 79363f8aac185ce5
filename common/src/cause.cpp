#include "kova/common/cause.hpp"

#include <cstdio>
#include <variant>

namespace kova::common {

struct Cause::Record {
  std::string what;
  std::variant<IoError, std::string_view, Found> detail;
};

Cause Cause::io(std::string what, const IoError& error) {
  return Cause(std::make_shared<const Record>(Record{std::move(what), error}));
}

Cause Cause::finding(std::string what, std::string_view finding) {
  return Cause(std::make_shared<const Record>(Record{std::move(what), finding}));
}

Cause Cause::found(std::string what, const Found& found) {
  return Cause(std::make_shared<const Record>(Record{std::move(what), found}));
}

const IoError* Cause::io_error() const noexcept {
  return record_ ? std::get_if<IoError>(&record_->detail) : nullptr;
}

std::string_view Cause::what() const noexcept {
  if (!record_) return {};
  return record_->what;
}

Cause Cause::within(std::string_view outer) const {
  if (!record_) return {};
  std::string what(outer);
  if (!record_->what.empty()) what += " (" + record_->what + ")";
  return Cause(std::make_shared<const Record>(Record{std::move(what), record_->detail}));
}

namespace {

std::string describe_found(const Found& found) {
  std::string text(found.field);
  if (found.offset) text += " at offset " + std::to_string(*found.offset);
  if (found.value) {
    if (found.byte) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(*found.value & 0xff));
      text += std::string(" is ") + hex;
    } else {
      text += " is " + std::to_string(*found.value);
    }
  }
  if (found.expected) text += ", expected " + std::to_string(*found.expected);
  return text;
}

}  // namespace

std::string describe(const Cause& cause) {
  if (!cause) return {};
  const auto& record = *cause.record_;
  std::string detail = std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, IoError>) return describe(d);
        else if constexpr (std::is_same_v<D, std::string_view>) return std::string(d);
        else return describe_found(d);
      },
      record.detail);
  return record.what.empty() ? detail : record.what + ": " + detail;
}

}  // namespace kova::common
