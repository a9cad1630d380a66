#pragma once

// Text encodings of the WHATWG Encoding Standard on top of ICU: looking an
// encoding up by label, choosing one for a file from a sample of its bytes,
// decoding bytes to UTF-8 (with byte-order-mark sniffing and U+FFFD for
// malformed input) and encoding UTF-8 text as GBK; Unicode case mapping
// (declared in utils/text.h with the other text helpers, which this header
// brings in) and international domain names. This is the one module that
// includes ICU.
//
// All functions are thread-safe; a Decoder object is used by one thread at a
// time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/text.h"

namespace torvik::text {

// One encoding, named by its standard name ("UTF-8", "GBK", "gb18030",
// "UTF-16LE", "UTF-16BE", "windows-1252", ...). Encodings are process-wide
// constants compared by identity; references to them stay valid forever.
class Encoding {
 public:
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  static const Encoding& utf8();
  static const Encoding& gbk();
  static const Encoding& gb18030();
  static const Encoding& utf16le();
  static const Encoding& utf16be();

  // The encoding a label names, as the standard's "get an encoding" does:
  // leading and trailing ASCII white space is ignored and letters compare
  // without regard to ASCII case ("latin1" gives windows-1252, "GBK" and
  // "gb2312" give GBK). Nullptr for an unknown label, and for ISO-8859-16,
  // which the ICU data on this system lacks.
  static const Encoding* for_label(std::string_view label);

  std::string_view name() const { return name_; }

  friend bool operator==(const Encoding& a, const Encoding& b) { return &a == &b; }

 private:
  enum class Kind : std::uint8_t {
    Utf8,             // our own fast path, ICU for malformed input
    AsciiCompatible,  // ICU converter; bytes below 0x80 decode to themselves
    Stateful,         // ICU converter with no ASCII shortcut (UTF-16, ISO-2022-JP)
    Replacement,      // the standard's "replacement" encoding
    UserDefined,      // x-user-defined
  };

  friend struct EncodingTable;
  friend class Decoder;
  constexpr Encoding(std::string_view name, const char* converter, Kind kind)
      : name_(name), converter_(converter), kind_(kind) {}

  std::string_view name_;
  const char* converter_;  // ICU converter name, or nullptr
  Kind kind_;
};

// Chooses the encoding of a file from samples of its first bytes, fed in
// order in any number of pieces. The rule, first hit wins:
//   1. the sample begins with EF BB BF: UTF-8;
//   2. the sample is valid UTF-8 (a multi-byte sequence cut off by the end of
//      the sample is ignored): UTF-8;
//   3. some pair of adjacent bytes (b1, b2), pairs overlapping, has b1 in
//      81..FE and b2 in 40..7E or 80..FE: the pair encoding;
//   4. otherwise UTF-8.
// Memory stays constant however much is fed. Once a pair has been seen only
// UTF-8 validity is left to learn, and it is checked in bulk.
class EncodingDetector {
 public:
  void feed(std::string_view bytes);
  const Encoding& result(const Encoding& pair_encoding) const;

 private:
  // Advances the UTF-8 check by one byte.
  void step_utf8(unsigned char b);

  std::uint64_t seen_ = 0;  // bytes fed so far
  unsigned char first_[3] = {0, 0, 0};
  bool invalid_utf8_ = false;
  bool pair_found_ = false;
  int utf8_needed_ = 0;                               // continuation bytes still expected
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;  // range of the next continuation byte
  bool prev_is_lead_ = false;                         // previous byte is in 81..FE
};

// The detector run over one whole sample.
const Encoding& detect_text_encoding(std::string_view sample, const Encoding& pair_encoding);

struct DecodeResult {
  std::string text;          // UTF-8
  const Encoding* encoding;  // the encoding actually used (after BOM sniffing)
  bool had_errors = false;   // some input was replaced by U+FFFD
};

// Decodes bytes to UTF-8 text, one text at a time, whole or streamed in
// pieces. A text starting with EF BB BF is decoded as UTF-8, FF FE as
// UTF-16LE and FE FF as UTF-16BE whatever encoding was chosen, and the mark
// is dropped; malformed input becomes U+FFFD. A Decoder keeps its ICU
// converter between texts, so decoding many short texts (lines) is cheap.
class Decoder {
 public:
  // With `sniff_mark` false no mark is looked for: for pieces taken from the
  // middle of a text whose encoding is already settled.
  explicit Decoder(const Encoding& chosen, bool sniff_mark = true);
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // Decodes the next piece of the current text, appending to `out`. A
  // multi-byte sequence split between pieces is completed by the next one.
  void feed(std::string_view bytes, std::string& out);

  // Ends the current text: an incomplete sequence left over becomes U+FFFD.
  // The next feed starts a new text (with its own mark sniffing).
  void finish(std::string& out);

  // For the current text, or the last finished one: the encoding used and
  // whether anything was replaced.
  const Encoding& encoding() const;
  bool had_errors() const;

  // feed + finish for one whole text.
  DecodeResult decode(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes one whole text (see Decoder).
DecodeResult decode(std::string_view bytes, const Encoding& chosen);

// Encodes UTF-8 text as GBK as the Encoding Standard's GBK encoder does:
// the two-byte codes of gb18030's index and the euro sign as 0x80; a
// character GBK cannot represent (U+E5E5, and whatever gb18030 writes in four
// bytes) is written as its decimal numeric character reference "&#N;".
// Malformed input is read as U+FFFD. What Decoder reads back from GBK output
// is the input again, references aside.
std::string encode_gbk(std::string_view utf8);

// The ASCII form of a UTF-8 domain name by UTS #46 ToASCII as the URL
// Standard's "domain to ASCII" runs it: non-transitional processing, bidi
// and joiner checks on, hyphen and DNS length checks off (empty labels
// allowed). Labels are mapped (case folded, normalised) and the non-ASCII
// ones written as "xn--" Punycode. Nullopt when the name is refused
// (disallowed characters, bidi or joiner rule broken, ill-formed UTF-8).
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace torvik::text
