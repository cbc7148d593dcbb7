#include "records/codec.hpp"

#include <algorithm>

#include "records/messages.hpp"

namespace quaverlin::records::detail {
namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t find_field(std::span<const FieldPlan> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return kNoField;
}

// Which fields were given; records rarely have more than 64 fields, so the
// common case needs no allocation.
class FilledSet {
 public:
  explicit FilledSet(std::size_t n) {
    if (n > 64) more_.assign(n, false);
  }
  [[nodiscard]] bool test(std::size_t i) const { return more_.empty() ? (bits_ >> i) & 1U : more_[i]; }
  void set(std::size_t i) {
    if (more_.empty()) bits_ |= std::uint64_t{1} << i;
    else more_[i] = true;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

Status read_object_form(Decoder& d, std::span<const FieldPlan> fields,
                        FunctionRef<Status(std::size_t)> read_field,
                        FunctionRef<void(std::size_t)> fill_absent) {
  FilledSet filled(fields.size());
  for (;;) {
    auto key = d.next_field();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t index = find_field(fields, **key);
    if (index == kNoField) {
      if (auto s = d.skip_value(); !s) return s;
      continue;
    }
    if (filled.test(index)) return std::unexpected(d.fail_in_record(duplicate_field(fields[index].key)));
    filled.set(index);
    if (auto s = read_field(index); !s) return s;
  }
  std::string fault;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!filled.test(i) && fields[i].presence == Presence::required) {
      fault = missing_field(fields[i].key);
      break;
    }
  }
  if (auto s = d.end_record(RecordForm::object, fault); !s) return s;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!filled.test(i)) fill_absent(i);
  }
  return {};
}

Status read_array_form(Decoder& d, std::string_view name, std::span<const FieldPlan> fields,
                       FunctionRef<Status(std::size_t)> read_field,
                       FunctionRef<void(std::size_t)> fill_absent) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = d.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
      if (auto s = read_field(i); !s) return s;
      continue;
    }
    // The elements ran out: defaulted fields take their defaults, the first
    // other field (optional ones too) makes the array too short.
    std::string fault;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (fields[j].presence != Presence::defaulted) {
        fault = invalid_length(j, record_length_text(name, fields.size()));
        break;
      }
      fill_absent(j);
    }
    return d.end_record(RecordForm::array, fault);
  }
  return d.end_record(RecordForm::array, {});
}

}  // namespace

Status read_record_fields(Decoder& d, std::string_view name, std::span<const FieldPlan> fields,
                          FunctionRef<Status(std::size_t)> read_field,
                          FunctionRef<void(std::size_t)> fill_absent) {
  auto form = d.begin_record(name);
  if (!form) return std::unexpected(std::move(form.error()));
  if (*form == RecordForm::object) return read_object_form(d, fields, read_field, fill_absent);
  return read_array_form(d, name, fields, read_field, fill_absent);
}

std::string tuple_length_fault(std::size_t length) { return invalid_length(length, "a tuple of size 2"); }

Status read_unit_variant(Decoder& d, std::string_view enum_name, std::span<const std::string_view> names,
                         std::size_t& index) {
  auto variant = read_variant_name(d, enum_name, names);
  if (!variant) return std::unexpected(std::move(variant.error()));
  index = variant->index;
  if (!variant->has_content) return {};
  if (auto s = d.read_unit(); !s) return s;
  return d.end_variant();
}

}  // namespace quaverlin::records::detail

namespace quaverlin::records {

Read<VariantName> read_variant_name(Decoder& d, std::string_view enum_name, std::span<const std::string_view> names) {
  std::string name;
  auto has_content = d.begin_variant(enum_name, name);
  if (!has_content) return std::unexpected(std::move(has_content.error()));
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::unexpected(d.fail(unknown_variant(name, names)));
  return VariantName{static_cast<std::size_t>(it - names.begin()), *has_content};
}

}  // namespace quaverlin::records
