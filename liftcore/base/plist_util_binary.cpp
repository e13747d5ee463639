// The reader of binary ("bplist00") property lists: a trailer, an offset
// table and objects that refer to each other by index, all checked against
// the bounds of the file before they are read.
#include "liftcore/base/plist_util.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "liftcore/base/util_text.hpp"

namespace liftcore::plist_util {

namespace {

// 8 MiB of headroom on top of the file's own size, so a small file may still repeat shared objects
// to a moderate degree before spend() refuses it.
constexpr std::uint64_t EXPANSION_ALLOWANCE = std::uint64_t{8} << 20;
// The memory of one array element and of one dictionary member with its
// entry in the reader's key index (a key copy and a hash node, roughly).
constexpr std::uint64_t ARRAY_SLOT = sizeof(Value);
// The 64 is a rough estimate for the index entry, not a measured size. It only has to keep the
// charge in proportion to the memory a member takes.
constexpr std::uint64_t MEMBER_SLOT = sizeof(Dictionary::Member) + 64;

// Decodes recursively: read() validates the trailer and sets the widths, object() looks up an
// index and dispatches on its marker, and container() comes back to object() for every child.
// Failures travel up as a Result with the byte offset where the trouble was found.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : in_(bytes) {
    // Shared objects are copied each time they are referenced, so a small
    // file can describe an enormous tree. What reading would produce is
    // counted in bytes as it is built (every array slot, dictionary member
    // and text) and may not pass the file's own size plus EXPANSION_ALLOWANCE:
    // a hostile file is refused after a few MiB and a few milliseconds,
    // before the tree is built, while a file without sharing fits.
    budget_ = static_cast<std::uint64_t>(bytes.size()) + EXPANSION_ALLOWANCE;
  }

  // Everything after the trailer checks relies on them: offset_size_, ref_size_, count_ and table_
  // must be set and validated before object() runs.
  Result<Value> read() {
    constexpr std::size_t TRAILER = 32;
    // The least possible file is 41 bytes: 8 of header, one object byte and the 32-byte trailer.
    // The test also keeps the subtraction below from wrapping around.
    if (in_.size() < 8 + TRAILER + 1) {
      return fail(Error::plist("binary property list too short", in_.size()));
    }
    std::size_t trailer = in_.size() - TRAILER;
    // Trailer fields by position: byte 6 is the width of an offset, byte 7 the width of a
    // reference, then three 8-byte big-endian numbers for the object count, the top object's index
    // and the start of the offset table.
    offset_size_ = byte(trailer + 6);
    ref_size_ = byte(trailer + 7);
    count_ = uint_at(trailer + 8, 8);
    std::uint64_t top = uint_at(trailer + 16, 8);
    table_ = uint_at(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return fail(Error::plist("binary property list has an invalid trailer", trailer + 6));
    }
    // An empty file of objects has no top value, and a top index has to name an entry of the
    // table.
    if (count_ == 0 || top >= count_) {
      return fail(Error::plist("binary property list has an invalid object count", trailer + 8));
    }
    // The table starts after the header and at least one object byte. Testing table_ > trailer
    // first keeps trailer - table_ from wrapping, and dividing instead of multiplying keeps a huge
    // count_ from overflowing: 10 table bytes with 2-byte offsets allow at most 5 objects.
    if (table_ < 9 || table_ > trailer || count_ > (trailer - table_) / offset_size_) {
      return fail(Error::plist("binary property list offset table lies outside the file",
                               trailer + 24));
    }
    // One flag per object. The check above bounds count_ by the file size, so the allocation can't
    // be driven by an invented count.
    on_path_.assign(count_, false);
    return object(top, 0);
  }

 private:
  std::uint8_t byte(std::uint64_t at) const { return static_cast<std::uint8_t>(in_[at]); }
  // Big-endian, so the bytes 01 02 give 258. Neither this nor byte() checks bounds, so callers
  // prove the range first, and width must not exceed 8 or the leading bytes are shifted out.
  std::uint64_t uint_at(std::uint64_t at, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | byte(at + i);
    return value;
  }

  // The bytes [at, at + length) must lie in the object area.
  bool fits(std::uint64_t at, std::uint64_t length) const {
    // Subtracting from table_ avoids computing at + length, which could wrap around for a length
    // taken from the file.
    return at <= table_ && length <= table_ - at;
  }

  // The budget only ever shrinks, so it limits the sum over the whole read. Comparing before
  // subtracting keeps the unsigned budget from wrapping to a huge value.
  Status spend(std::uint64_t amount, std::uint64_t at) {
    if (amount > budget_) return fail(Error::plist("binary property list expands too much", at));
    budget_ -= amount;
    return {};
  }

  // The count in the marker's low nibble, or the integer object after it.
  Result<std::uint64_t> length(std::uint64_t& at) {
    // On success at is moved past the marker and any length bytes, to the first byte of content.
    // The bytes 5F 10 14 describe a string of 20 characters whose text starts 3 bytes after the
    // marker.
    std::uint8_t low = byte(at) & 0x0F;
    ++at;
    if (low != 0x0F) return low;
    if (!fits(at, 1)) return fail(Error::plist("binary property list length runs past its end", at));
    std::uint8_t marker = byte(at);
    // Only integer objects of 1, 2, 4 or 8 bytes are taken as a length, which keeps width within
    // what uint_at() can hold.
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
      return fail(Error::plist("binary property list has an invalid length", at));
    }
    std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (!fits(at + 1, width)) {
      return fail(Error::plist("binary property list length runs past its end", at));
    }
    std::uint64_t value = uint_at(at + 1, width);
    at += 1 + width;
    return value;
  }

  // The caller has already checked that the whole run of references fits. The index is checked
  // here so that object() looks up its offset inside the table.
  Result<std::uint64_t> reference(std::uint64_t at) {
    std::uint64_t index = uint_at(at, ref_size_);
    if (index >= count_) return fail(Error::plist("binary property list object reference out of range", at));
    return index;
  }

  Result<Value> object(std::uint64_t index, std::size_t depth) {
    std::uint64_t at = uint_at(table_ + index * offset_size_, offset_size_);
    // An offset may point neither into the 8-byte header nor at the table or beyond it, so the
    // marker byte read below lies in the object area.
    if (at < 8 || at >= table_) {
      return fail(Error::plist("binary property list object offset out of range",
                               table_ + index * offset_size_));
    }
    // Each visit costs at least one byte of budget, so even objects without content, such as an
    // empty array referenced over and over, use it up.
    if (Status s = spend(1, at); !s) return fail(s.error());
    std::uint8_t marker = byte(at);
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return fail(Error::plist("binary property list holds an unsupported object", at));
      case 0x1: return integer(at, marker);
      case 0x2: return real(at, marker);
      case 0x3: {
        if (marker != 0x33 || !fits(at + 1, 8)) {
          return fail(Error::plist("binary property list has an invalid date", at));
        }
        std::optional<Date> date =
            detail::date_from_apple_seconds(std::bit_cast<double>(uint_at(at + 1, 8)));
        if (!date) return fail(Error::plist("binary property list date out of range", at));
        return Value(*date);
      }
      case 0x4:
      case 0x5:
      case 0x6: return text(at, marker);
      case 0x8: {
        // The nibble holds the width minus one: 0x80 has one byte of value and 0x87 has eight.
        // Wider UIDs would not fit in 64 bits.
        std::size_t width = (marker & 0x0F) + 1u;
        if (width > 8 || !fits(at + 1, width)) {
          return fail(Error::plist("binary property list has an invalid UID", at));
        }
        return Value(Uid{uint_at(at + 1, width)});
      }
      case 0xA:
      case 0xD: return container(index, at, marker, depth);
      default: return fail(Error::plist("binary property list holds an unsupported object", at));
    }
  }

  Result<Value> integer(std::uint64_t at, std::uint8_t marker) {
    unsigned power = marker & 0x0F;
    if (power > 4) return fail(Error::plist("binary property list has an invalid integer", at));
    std::size_t width = std::size_t{1} << power;
    if (!fits(at + 1, width)) {
      return fail(Error::plist("binary property list integer runs past its end", at));
    }
    // Widths below 8 are unsigned and width 8 is signed: a single FF byte is 255, but eight FF
    // bytes are -1.
    if (width < 8) return Value(Integer::from_unsigned(uint_at(at + 1, width)));
    if (width == 8) {
      return Value(Integer::from_signed(static_cast<std::int64_t>(uint_at(at + 1, 8))));
    }
    // 128-bit two's complement: representable only within the 64-bit ranges.
    std::uint64_t high = uint_at(at + 1, 8), low = uint_at(at + 9, 8);
    // A zero high half covers 0 to 2^64 - 1, which is how values above the signed 64-bit maximum
    // arrive. A high half of all ones is a negative number, and it fits in 64 bits only if the top
    // bit of the low half is set too.
    if (high == 0) return Value(Integer::from_unsigned(low));
    if (high == ~std::uint64_t{0} && (low >> 63) != 0) {
      return Value(Integer::from_signed(static_cast<std::int64_t>(low)));
    }
    return fail(Error::plist("binary property list integer out of range", at));
  }

  Result<Value> real(std::uint64_t at, std::uint8_t marker) {
    if (marker == 0x22 && fits(at + 1, 4)) {
      return Value(static_cast<double>(
          std::bit_cast<float>(static_cast<std::uint32_t>(uint_at(at + 1, 4)))));
    }
    if (marker == 0x23 && fits(at + 1, 8)) return Value(std::bit_cast<double>(uint_at(at + 1, 8)));
    return fail(Error::plist("binary property list has an invalid real", at));
  }

  Result<Value> text(std::uint64_t at, std::uint8_t marker) {
    // length() moves at, so the marker's offset is kept for error messages.
    std::uint64_t start = at;
    Result<std::uint64_t> count = length(at);
    if (!count) return fail(count.error());
    std::uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
    // The division comes first so that *count * unit can't overflow before fits() sees it.
    if (*count > table_ / unit || !fits(at, *count * unit)) {
      return fail(Error::plist("binary property list object runs past its end", start));
    }
    // UTF-16 units become up to three bytes of UTF-8.
    if (Status s = spend(*count * (unit == 2 ? 3 : 1), start); !s) return fail(s.error());
    std::string_view bytes = in_.substr(at, *count * unit);
    switch (marker >> 4) {
      case 0x4: return Value(Data{std::string(bytes)});
      case 0x5:
        if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; })) {
          return fail(Error::plist("binary property list ASCII string holds a non-ASCII byte", start));
        }
        return Value(std::string(bytes));
      default: {
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
          std::uint32_t unit_value = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 8) |
                                     static_cast<unsigned char>(bytes[i + 1]);
          // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 + (0x3D
          // << 10) + 0x200 = U+1F600. The extra i += 2 skips the second unit. A lone half falls
          // through to the error below, since it has no UTF-8 form.
          if (unit_value >= 0xD800 && unit_value <= 0xDBFF && i + 3 < bytes.size()) {
            std::uint32_t low = (std::uint32_t{static_cast<unsigned char>(bytes[i + 2])} << 8) |
                                static_cast<unsigned char>(bytes[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              util::append_utf8(out, 0x10000 + ((unit_value - 0xD800) << 10) + (low - 0xDC00));
              i += 2;
              continue;
            }
          }
          if (unit_value >= 0xD800 && unit_value <= 0xDFFF) {
            return fail(Error::plist("binary property list string holds an unpaired surrogate", start));
          }
          util::append_utf8(out, unit_value);
        }
        return Value(std::move(out));
      }
    }
  }

  Result<Value> container(std::uint64_t index, std::uint64_t at, std::uint8_t marker,
                          std::size_t depth) {
    std::uint64_t start = at;
    // Only containers recurse, so checking the depth here is enough to bound the call stack.
    if (depth >= MAX_DEPTH) return fail(Error::plist("binary property list nested too deeply", start));
    // The flag is set only while the object is being read. An array may therefore name the same
    // child twice, but an object that contains itself, directly or through others, is refused.
    if (on_path_[index]) return fail(Error::plist("binary property list holds a cycle", start));
    Result<std::uint64_t> count = length(at);
    if (!count) return fail(count.error());
    bool is_dict = (marker >> 4) == 0xD;
    // A dictionary stores a key reference and a value reference for each member, an array one
    // reference for each element.
    std::uint64_t refs = is_dict ? 2 : 1;
    if (*count > table_ / (refs * ref_size_) || !fits(at, *count * refs * ref_size_)) {
      return fail(Error::plist("binary property list object runs past its end", start));
    }
    // The slots are paid for before any is made, so a container's own storage
    // never outgrows the budget either.
    if (Status s = spend(*count * (is_dict ? MEMBER_SLOT : ARRAY_SLOT), start); !s) return fail(s.error());
    on_path_[index] = true;
    Result<Value> result = is_dict ? dictionary(at, *count, depth) : array(at, *count, depth);
    // Cleared on failure as well as success, since the result is held until after this line.
    on_path_[index] = false;
    return result;
  }

  Result<Value> array(std::uint64_t at, std::uint64_t count, std::size_t depth) {
    Array items;
    items.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      Result<std::uint64_t> ref = reference(at + i * ref_size_);
      if (!ref) return fail(ref.error());
      Result<Value> item = object(*ref, depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  Result<Value> dictionary(std::uint64_t at, std::uint64_t count, std::size_t depth) {
    detail::DictionaryBuilder members;
    for (std::uint64_t i = 0; i < count; ++i) {
      // All key references come first, then all value references in the same order. With 3 members
      // and 1-byte references, key 0 is at offset 0 and value 0 at offset 3.
      Result<std::uint64_t> key_ref = reference(at + i * ref_size_);
      if (!key_ref) return fail(key_ref.error());
      Result<Value> key = object(*key_ref, depth + 1);
      if (!key) return key;
      // This check also guarantees that get_if<std::string>() below finds a string to move out.
      if (key->kind() != Value::Kind::String) {
        return fail(Error::plist("binary property list dictionary key is not a string",
                                 at + i * ref_size_));
      }
      Result<std::uint64_t> value_ref = reference(at + (count + i) * ref_size_);
      if (!value_ref) return fail(value_ref.error());
      Result<Value> value = object(*value_ref, depth + 1);
      if (!value) return value;
      members.set(std::move(*key->get_if<std::string>()), std::move(*value));
    }
    return Value(members.take());
  }

  // A view, not a copy: the caller's bytes must outlive the reader.
  std::string_view in_;
  std::uint8_t offset_size_ = 0, ref_size_ = 0;
  // table_ also marks the end of the object area, which is the limit fits() applies.
  std::uint64_t count_ = 0, table_ = 0, budget_ = 0;
  std::vector<bool> on_path_;
};

}  // namespace

Result<Value> detail::read_binary(std::string_view bytes) { return BinaryReader(bytes).read(); }

}  // namespace liftcore::plist_util
