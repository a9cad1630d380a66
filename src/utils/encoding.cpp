#include "utils/encoding.h"
#include "utils/display_width.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>

namespace torvik::text {

// ---------------------------------------------------------------------------
// The encodings and their labels.

struct EncodingTable {
  using Kind = Encoding::Kind;

  static constexpr std::size_t kCount = 38;

  static const std::array<Encoding, kCount>& encodings() {
    static const std::array<Encoding, kCount> table{{
        {"UTF-8", "UTF-8", Kind::Utf8},                               // 0
        {"IBM866", "ibm-866", Kind::AsciiCompatible},                 // 1
        {"ISO-8859-2", "ISO-8859-2", Kind::AsciiCompatible},          // 2
        {"ISO-8859-3", "ISO-8859-3", Kind::AsciiCompatible},          // 3
        {"ISO-8859-4", "ISO-8859-4", Kind::AsciiCompatible},          // 4
        {"ISO-8859-5", "ISO-8859-5", Kind::AsciiCompatible},          // 5
        {"ISO-8859-6", "ISO-8859-6", Kind::AsciiCompatible},          // 6
        {"ISO-8859-7", "ISO-8859-7", Kind::AsciiCompatible},          // 7
        {"ISO-8859-8", "ISO-8859-8", Kind::AsciiCompatible},          // 8
        {"ISO-8859-8-I", "ISO-8859-8", Kind::AsciiCompatible},        // 9
        {"ISO-8859-10", "ISO-8859-10", Kind::AsciiCompatible},        // 10
        {"ISO-8859-13", "ISO-8859-13", Kind::AsciiCompatible},        // 11
        {"ISO-8859-14", "ISO-8859-14", Kind::AsciiCompatible},        // 12
        {"ISO-8859-15", "ISO-8859-15", Kind::AsciiCompatible},        // 13
        {"KOI8-R", "KOI8-R", Kind::AsciiCompatible},                  // 14
        {"KOI8-U", "KOI8-U", Kind::AsciiCompatible},                  // 15
        {"macintosh", "macintosh", Kind::AsciiCompatible},            // 16
        {"windows-874", "windows-874", Kind::AsciiCompatible},        // 17
        {"windows-1250", "windows-1250", Kind::AsciiCompatible},      // 18
        {"windows-1251", "windows-1251", Kind::AsciiCompatible},      // 19
        {"windows-1252", "windows-1252", Kind::AsciiCompatible},      // 20
        {"windows-1253", "windows-1253", Kind::AsciiCompatible},      // 21
        {"windows-1254", "windows-1254", Kind::AsciiCompatible},      // 22
        {"windows-1255", "windows-1255", Kind::AsciiCompatible},      // 23
        {"windows-1256", "windows-1256", Kind::AsciiCompatible},      // 24
        {"windows-1257", "windows-1257", Kind::AsciiCompatible},      // 25
        {"windows-1258", "windows-1258", Kind::AsciiCompatible},      // 26
        {"x-mac-cyrillic", "x-mac-cyrillic", Kind::AsciiCompatible},  // 27
        // GBK text is decoded with the gb18030 decoder, as the standard says.
        {"GBK", "gb18030", Kind::AsciiCompatible},            // 28
        {"gb18030", "gb18030", Kind::AsciiCompatible},        // 29
        {"Big5", "Big5-HKSCS", Kind::AsciiCompatible},        // 30
        {"EUC-JP", "EUC-JP", Kind::AsciiCompatible},          // 31
        {"ISO-2022-JP", "ISO-2022-JP", Kind::Stateful},       // 32
        {"Shift_JIS", "windows-31j", Kind::AsciiCompatible},  // 33
        {"EUC-KR", "windows-949", Kind::AsciiCompatible},     // 34
        {"replacement", nullptr, Kind::Replacement},          // 35
        {"UTF-16BE", "UTF-16BE", Kind::Stateful},             // 36
        {"UTF-16LE", "UTF-16LE", Kind::Stateful},             // 37
    }};
    return table;
  }

  // x-user-defined is kept apart so the indices above stay dense.
  static const Encoding& user_defined() {
    static const Encoding e{"x-user-defined", nullptr, Kind::UserDefined};
    return e;
  }

  struct Label {
    std::string_view label;
    int index;  // into encodings(), -1 for x-user-defined
  };

  // The standard's label table (all labels lower case).
  static constexpr Label kLabels[] = {
      {"unicode-1-1-utf-8", 0},
      {"unicode11utf8", 0},
      {"unicode20utf8", 0},
      {"utf-8", 0},
      {"utf8", 0},
      {"x-unicode20utf8", 0},
      {"866", 1},
      {"cp866", 1},
      {"csibm866", 1},
      {"ibm866", 1},
      {"csisolatin2", 2},
      {"iso-8859-2", 2},
      {"iso-ir-101", 2},
      {"iso8859-2", 2},
      {"iso88592", 2},
      {"iso_8859-2", 2},
      {"iso_8859-2:1987", 2},
      {"l2", 2},
      {"latin2", 2},
      {"csisolatin3", 3},
      {"iso-8859-3", 3},
      {"iso-ir-109", 3},
      {"iso8859-3", 3},
      {"iso88593", 3},
      {"iso_8859-3", 3},
      {"iso_8859-3:1988", 3},
      {"l3", 3},
      {"latin3", 3},
      {"csisolatin4", 4},
      {"iso-8859-4", 4},
      {"iso-ir-110", 4},
      {"iso8859-4", 4},
      {"iso88594", 4},
      {"iso_8859-4", 4},
      {"iso_8859-4:1988", 4},
      {"l4", 4},
      {"latin4", 4},
      {"csisolatincyrillic", 5},
      {"cyrillic", 5},
      {"iso-8859-5", 5},
      {"iso-ir-144", 5},
      {"iso8859-5", 5},
      {"iso88595", 5},
      {"iso_8859-5", 5},
      {"iso_8859-5:1988", 5},
      {"arabic", 6},
      {"asmo-708", 6},
      {"csiso88596e", 6},
      {"csiso88596i", 6},
      {"csisolatinarabic", 6},
      {"ecma-114", 6},
      {"iso-8859-6", 6},
      {"iso-8859-6-e", 6},
      {"iso-8859-6-i", 6},
      {"iso-ir-127", 6},
      {"iso8859-6", 6},
      {"iso88596", 6},
      {"iso_8859-6", 6},
      {"iso_8859-6:1987", 6},
      {"csisolatingreek", 7},
      {"ecma-118", 7},
      {"elot_928", 7},
      {"greek", 7},
      {"greek8", 7},
      {"iso-8859-7", 7},
      {"iso-ir-126", 7},
      {"iso8859-7", 7},
      {"iso88597", 7},
      {"iso_8859-7", 7},
      {"iso_8859-7:1987", 7},
      {"sun_eu_greek", 7},
      {"csiso88598e", 8},
      {"csisolatinhebrew", 8},
      {"hebrew", 8},
      {"iso-8859-8", 8},
      {"iso-8859-8-e", 8},
      {"iso-ir-138", 8},
      {"iso8859-8", 8},
      {"iso88598", 8},
      {"iso_8859-8", 8},
      {"iso_8859-8:1988", 8},
      {"visual", 8},
      {"csiso88598i", 9},
      {"iso-8859-8-i", 9},
      {"logical", 9},
      {"csisolatin6", 10},
      {"iso-8859-10", 10},
      {"iso-ir-157", 10},
      {"iso8859-10", 10},
      {"iso885910", 10},
      {"l6", 10},
      {"latin6", 10},
      {"iso-8859-13", 11},
      {"iso8859-13", 11},
      {"iso885913", 11},
      {"iso-8859-14", 12},
      {"iso8859-14", 12},
      {"iso885914", 12},
      {"csisolatin9", 13},
      {"iso-8859-15", 13},
      {"iso8859-15", 13},
      {"iso885915", 13},
      {"iso_8859-15", 13},
      {"l9", 13},
      {"cskoi8r", 14},
      {"koi", 14},
      {"koi8", 14},
      {"koi8-r", 14},
      {"koi8_r", 14},
      {"koi8-ru", 15},
      {"koi8-u", 15},
      {"csmacintosh", 16},
      {"mac", 16},
      {"macintosh", 16},
      {"x-mac-roman", 16},
      {"dos-874", 17},
      {"iso-8859-11", 17},
      {"iso8859-11", 17},
      {"iso885911", 17},
      {"tis-620", 17},
      {"windows-874", 17},
      {"cp1250", 18},
      {"windows-1250", 18},
      {"x-cp1250", 18},
      {"cp1251", 19},
      {"windows-1251", 19},
      {"x-cp1251", 19},
      {"ansi_x3.4-1968", 20},
      {"ascii", 20},
      {"cp1252", 20},
      {"cp819", 20},
      {"csisolatin1", 20},
      {"ibm819", 20},
      {"iso-8859-1", 20},
      {"iso-ir-100", 20},
      {"iso8859-1", 20},
      {"iso88591", 20},
      {"iso_8859-1", 20},
      {"iso_8859-1:1987", 20},
      {"l1", 20},
      {"latin1", 20},
      {"us-ascii", 20},
      {"windows-1252", 20},
      {"x-cp1252", 20},
      {"cp1253", 21},
      {"windows-1253", 21},
      {"x-cp1253", 21},
      {"cp1254", 22},
      {"csisolatin5", 22},
      {"iso-8859-9", 22},
      {"iso-ir-148", 22},
      {"iso8859-9", 22},
      {"iso88599", 22},
      {"iso_8859-9", 22},
      {"iso_8859-9:1989", 22},
      {"l5", 22},
      {"latin5", 22},
      {"windows-1254", 22},
      {"x-cp1254", 22},
      {"cp1255", 23},
      {"windows-1255", 23},
      {"x-cp1255", 23},
      {"cp1256", 24},
      {"windows-1256", 24},
      {"x-cp1256", 24},
      {"cp1257", 25},
      {"windows-1257", 25},
      {"x-cp1257", 25},
      {"cp1258", 26},
      {"windows-1258", 26},
      {"x-cp1258", 26},
      {"x-mac-cyrillic", 27},
      {"x-mac-ukrainian", 27},
      {"chinese", 28},
      {"csgb2312", 28},
      {"csiso58gb231280", 28},
      {"gb2312", 28},
      {"gb_2312", 28},
      {"gb_2312-80", 28},
      {"gbk", 28},
      {"iso-ir-58", 28},
      {"x-gbk", 28},
      {"gb18030", 29},
      {"big5", 30},
      {"big5-hkscs", 30},
      {"cn-big5", 30},
      {"csbig5", 30},
      {"x-x-big5", 30},
      {"cseucpkdfmtjapanese", 31},
      {"euc-jp", 31},
      {"x-euc-jp", 31},
      {"csiso2022jp", 32},
      {"iso-2022-jp", 32},
      {"csshiftjis", 33},
      {"ms932", 33},
      {"ms_kanji", 33},
      {"shift-jis", 33},
      {"shift_jis", 33},
      {"sjis", 33},
      {"windows-31j", 33},
      {"x-sjis", 33},
      {"cseuckr", 34},
      {"csksc56011987", 34},
      {"euc-kr", 34},
      {"iso-ir-149", 34},
      {"korean", 34},
      {"ks_c_5601-1987", 34},
      {"ks_c_5601-1989", 34},
      {"ksc5601", 34},
      {"ksc_5601", 34},
      {"windows-949", 34},
      {"csiso2022kr", 35},
      {"hz-gb-2312", 35},
      {"iso-2022-cn", 35},
      {"iso-2022-cn-ext", 35},
      {"iso-2022-kr", 35},
      {"replacement", 35},
      {"unicodefffe", 36},
      {"utf-16be", 36},
      {"csunicode", 37},
      {"iso-10646-ucs-2", 37},
      {"ucs-2", 37},
      {"unicode", 37},
      {"unicodefeff", 37},
      {"utf-16", 37},
      {"utf-16le", 37},
      {"x-user-defined", -1},
  };
};

const Encoding& Encoding::utf8() { return EncodingTable::encodings()[0]; }
const Encoding& Encoding::gbk() { return EncodingTable::encodings()[28]; }
const Encoding& Encoding::gb18030() { return EncodingTable::encodings()[29]; }
const Encoding& Encoding::utf16be() { return EncodingTable::encodings()[36]; }
const Encoding& Encoding::utf16le() { return EncodingTable::encodings()[37]; }

const Encoding* Encoding::for_label(std::string_view label) {
  const std::string lower = ascii_lower(trim_web_ascii_space(label));
  for (const auto& entry : EncodingTable::kLabels) {
    if (entry.label == lower) {
      return entry.index < 0 ? &EncodingTable::user_defined() : &EncodingTable::encodings()[entry.index];
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// UTF-8 well-formedness.

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Streaming UTF-8 decoder with one U+FFFD per maximal ill-formed subpart, as
// the Encoding Standard's UTF-8 decoder does.
class Utf8Stream {
 public:
  void feed(std::string_view bytes, std::string& out, bool& errors) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (needed_ == 0) {
        std::size_t run = valid_utf8_prefix_length(bytes.substr(i));
        out.append(bytes.substr(i, run));
        i += run;
        if (i == bytes.size()) break;
      }
      step(p[i], out, errors);
      ++i;
    }
  }

  void finish(std::string& out, bool& errors) {
    if (needed_ > 0) {
      out.append(kReplacementUtf8);
      errors = true;
    }
    needed_ = 0;
    pending_.clear();
  }

 private:
  void step(unsigned char b, std::string& out, bool& errors) {
    if (needed_ > 0) {
      if (b >= low_ && b <= high_) {
        pending_.push_back(static_cast<char>(b));
        low_ = 0x80;
        high_ = 0xBF;
        if (--needed_ == 0) {
          out.append(pending_);
          pending_.clear();
        }
        return;
      }
      // The sequence breaks off: its bytes so far become one U+FFFD and this
      // byte starts afresh.
      out.append(kReplacementUtf8);
      errors = true;
      needed_ = 0;
      pending_.clear();
    }
    const Utf8Lead shape = utf8_lead(b);
    if (shape.continuation < 0) {
      out.append(kReplacementUtf8);
      errors = true;
    } else if (shape.continuation == 0) {
      out.push_back(static_cast<char>(b));
    } else {
      needed_ = shape.continuation;
      low_ = shape.low;
      high_ = shape.high;
      pending_.assign(1, static_cast<char>(b));
    }
  }

  int needed_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
  std::string pending_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Detection.

void EncodingDetector::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n && seen_ + i < 3; ++i) first_[seen_ + i] = p[i];
  seen_ += n;
  std::size_t i = 0;
  // Until the first pair turns up, every byte counts for both questions.
  while (i < n && !pair_found_) {
    // Runs of ASCII change nothing while no sequence is open.
    if ((utf8_needed_ == 0 || invalid_utf8_) && !prev_is_lead_ && i + 16 <= n &&
        is_ascii(bytes.substr(i, 16))) {
      i += 16;
      continue;
    }
    unsigned char b = p[i++];
    if (prev_is_lead_ && ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE))) pair_found_ = true;
    prev_is_lead_ = b >= 0x81 && b <= 0xFE;
    if (!invalid_utf8_) step_utf8(b);
  }
  if (invalid_utf8_) return;  // pair found or input used up: nothing more to do here
  // With a pair found only UTF-8 validity is left to learn: finish the open
  // sequence, check whole sequences in bulk, and step through what is left
  // (a broken sequence, or one cut off by the end of this piece).
  while (i < n && utf8_needed_ > 0 && !invalid_utf8_) step_utf8(p[i++]);
  if (invalid_utf8_ || i == n) return;
  const std::string_view rest = bytes.substr(i);
  const std::size_t whole = utf8_cut_point(rest);
  if (!is_valid_utf8(rest.substr(0, whole))) {
    invalid_utf8_ = true;
    return;
  }
  i += whole;
  while (i < n && !invalid_utf8_) step_utf8(p[i++]);
}

void EncodingDetector::step_utf8(unsigned char b) {
  if (utf8_needed_ > 0) {
    if (b < utf8_low_ || b > utf8_high_) {
      invalid_utf8_ = true;
      return;
    }
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    --utf8_needed_;
    return;
  }
  const Utf8Lead shape = utf8_lead(b);
  if (shape.continuation < 0) {
    invalid_utf8_ = true;
  } else if (shape.continuation > 0) {
    utf8_needed_ = shape.continuation;
    utf8_low_ = shape.low;
    utf8_high_ = shape.high;
  }
}

const Encoding& EncodingDetector::result(const Encoding& pair_encoding) const {
  if (seen_ >= 3 && first_[0] == 0xEF && first_[1] == 0xBB && first_[2] == 0xBF) return Encoding::utf8();
  // A sequence still open at the end was cut off by the end of the sample.
  if (!invalid_utf8_) return Encoding::utf8();
  if (pair_found_) return pair_encoding;
  return Encoding::utf8();
}

const Encoding& detect_text_encoding(std::string_view sample, const Encoding& pair_encoding) {
  EncodingDetector detector;
  detector.feed(sample);
  return detector.result(pair_encoding);
}

// ---------------------------------------------------------------------------
// Decoding.

namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// What the to-Unicode callback of one decoder's converter works with.
struct ConverterContext {
  bool* errors;            // the decoder's error flag
  bool lone_0x80_is_euro;  // gb18030 (GBK) as the Encoding Standard decodes it
};

// Writes U+FFFD for malformed input and marks the text as damaged. For
// gb18030, a lone byte 0x80 (no sequence pending: ICU reports it alone) is
// the euro sign U+20AC, as the standard's gb18030 decoder has it; ICU's
// converter has no mapping for it.
void replace_and_flag(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                      UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone
  const auto* ctx = static_cast<const ConverterContext*>(context);
  *err = U_ZERO_ERROR;
  if (ctx->lone_0x80_is_euro && length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
    static const UChar kEuro = 0x20AC;
    ucnv_cbToUWriteUChars(args, &kEuro, 1, 0, err);
    return;
  }
  *ctx->errors = true;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Appends well-formed UTF-16 (as ICU's converters produce it) as UTF-8.
void append_utf16(const UChar* s, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(c, out);
  }
}

}  // namespace

struct Decoder::Impl {
  Impl(const Encoding& e, bool sniff) : chosen(&e), current(&e), sniff_mark(sniff) {}

  const Encoding* chosen;
  const Encoding* current;
  bool sniff_mark;
  bool fresh = true;     // nothing of the current text seen yet
  bool started = false;  // the current text's mark has been decided
  bool errors = false;
  ConverterContext converter_context{&errors, false};
  bool replacement_emitted = false;
  std::string head;  // first bytes held back while they may be a mark
  Utf8Stream utf8;
  ConverterPtr converter;
  const Encoding* converter_encoding = nullptr;
  std::vector<UChar> buffer = std::vector<UChar>(16384);

  void begin_text() {
    fresh = false;
    started = !sniff_mark;
    errors = false;
    replacement_emitted = false;
    current = chosen;
    head.clear();
  }

  UConverter* converter_for(const Encoding& e) {
    if (converter_encoding != &e) {
      converter.reset();
      converter_encoding = nullptr;
      UErrorCode err = U_ZERO_ERROR;
      ConverterPtr opened(ucnv_open(e.converter_, &err));
      if (U_FAILURE(err) || !opened) return nullptr;
      converter_context.lone_0x80_is_euro = std::string_view(e.converter_) == "gb18030";
      ucnv_setToUCallBack(opened.get(), replace_and_flag, &converter_context, nullptr, nullptr, &err);
      if (U_FAILURE(err)) return nullptr;
      converter = std::move(opened);
      converter_encoding = &e;
    }
    return converter.get();
  }

  void run_converter(std::string_view bytes, bool flush, std::string& out) {
    UConverter* cnv = converter_for(*current);
    if (!cnv) {
      // ICU data missing for this converter: nothing can be decoded.
      if (!bytes.empty()) {
        out.append(kReplacementUtf8);
        errors = true;
      }
      return;
    }
    const char* src = bytes.data();
    const char* src_end = src + bytes.size();
    while (true) {
      UChar* target = buffer.data();
      UErrorCode err = U_ZERO_ERROR;
      ucnv_toUnicode(cnv, &target, buffer.data() + buffer.size(), &src, src_end, nullptr, flush, &err);
      append_utf16(buffer.data(), static_cast<std::size_t>(target - buffer.data()), out);
      if (err == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(err)) {
        // Should not happen with the replacing callback; never drop input silently.
        if (src != src_end) out.append(kReplacementUtf8);
        errors = true;
        ucnv_resetToUnicode(cnv);
      }
      return;
    }
  }

  bool converter_idle() {
    if (converter_encoding != current || !converter) return true;
    UErrorCode err = U_ZERO_ERROR;
    return ucnv_toUCountPending(converter.get(), &err) <= 0;
  }

  void process(std::string_view bytes, std::string& out) {
    switch (current->kind_) {
      case Encoding::Kind::Utf8:
        utf8.feed(bytes, out, errors);
        return;
      case Encoding::Kind::AsciiCompatible:
        if (converter_idle() && is_ascii(bytes)) {
          out.append(bytes);
          return;
        }
        run_converter(bytes, false, out);
        return;
      case Encoding::Kind::Stateful:
        run_converter(bytes, false, out);
        return;
      case Encoding::Kind::Replacement:
        if (!bytes.empty() && !replacement_emitted) {
          out.append(kReplacementUtf8);
          replacement_emitted = true;
          errors = true;
        }
        return;
      case Encoding::Kind::UserDefined:
        for (char c : bytes) {
          auto b = static_cast<unsigned char>(c);
          append_utf8(b < 0x80 ? char32_t{b} : char32_t{0xF780u + (b - 0x80u)}, out);
        }
        return;
    }
  }

  // Decides the mark once enough of the text's first bytes are known.
  // Returns false while `head` may still grow into a mark.
  bool decide_mark(bool at_end) {
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    std::size_t n = head.size();
    std::size_t mark = 0;
    if (n >= 3 && h[0] == 0xEF && h[1] == 0xBB && h[2] == 0xBF) {
      current = &Encoding::utf8();
      mark = 3;
    } else if (n >= 2 && h[0] == 0xFF && h[1] == 0xFE) {
      current = &Encoding::utf16le();
      mark = 2;
    } else if (n >= 2 && h[0] == 0xFE && h[1] == 0xFF) {
      current = &Encoding::utf16be();
      mark = 2;
    } else if (!at_end) {
      bool maybe_utf8_mark = n < 3 && (n < 1 || h[0] == 0xEF) && (n < 2 || h[1] == 0xBB);
      bool maybe_utf16_mark = n < 2 && (n < 1 || h[0] == 0xFF || h[0] == 0xFE);
      if (maybe_utf8_mark || maybe_utf16_mark) return false;
    }
    started = true;
    head.erase(0, mark);
    return true;
  }

  void feed(std::string_view bytes, std::string& out) {
    if (fresh) begin_text();
    if (!started) {
      std::size_t take = std::min(bytes.size(), std::size_t{3} - head.size());
      head.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (!decide_mark(false)) return;
      std::string first = std::move(head);
      head.clear();
      process(first, out);
    }
    process(bytes, out);
  }

  void finish(std::string& out) {
    if (fresh) begin_text();
    if (!started) {
      decide_mark(true);
      std::string first = std::move(head);
      head.clear();
      process(first, out);
    }
    switch (current->kind_) {
      case Encoding::Kind::Utf8:
        utf8.finish(out, errors);
        break;
      case Encoding::Kind::AsciiCompatible:
      case Encoding::Kind::Stateful:
        if (converter_encoding == current && converter) {
          run_converter({}, true, out);
          ucnv_resetToUnicode(converter.get());
        }
        break;
      case Encoding::Kind::Replacement:
      case Encoding::Kind::UserDefined:
        break;
    }
    fresh = true;
  }
};

Decoder::Decoder(const Encoding& chosen, bool sniff_mark)
    : impl_(std::make_unique<Impl>(chosen, sniff_mark)) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

void Decoder::feed(std::string_view bytes, std::string& out) { impl_->feed(bytes, out); }
void Decoder::finish(std::string& out) { impl_->finish(out); }
const Encoding& Decoder::encoding() const { return *impl_->current; }
bool Decoder::had_errors() const { return impl_->errors; }

DecodeResult Decoder::decode(std::string_view bytes) {
  DecodeResult result;
  result.text.reserve(bytes.size());
  impl_->feed(bytes, result.text);
  impl_->finish(result.text);
  result.encoding = impl_->current;
  result.had_errors = impl_->errors;
  return result;
}

DecodeResult decode(std::string_view bytes, const Encoding& chosen) { return Decoder(chosen).decode(bytes); }

// ---------------------------------------------------------------------------
// Encoding and case mapping.

namespace {

// ICU's lengths are 32-bit: case mapping takes at most 256 times this many
// bytes at once.
constexpr std::size_t kPiece = 1 << 20;

// The GBK code of every BMP code point, as the Encoding Standard's gb18030
// encoder writes it for GBK: lead << 8 | trail for a two-byte code, 0x80 for
// the euro sign, 0 where GBK has no code (ASCII is not looked up here). The
// pairs come from gb18030's two-byte index, read once from ICU's gb18030
// decoder: the pointer p = (lead - 0x81) * 190 + (trail - (trail < 0x7F ?
// 0x40 : 0x41)) maps to one code point, and a code point takes its first
// pointer. U+E5E5 (0xA3A0 on decoding) is left out, and the four-byte forms
// of gb18030 are not GBK.
std::vector<std::uint16_t> build_gbk_codes() {
  std::vector<std::uint16_t> codes(0x10000, 0);
  UErrorCode err = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open("gb18030", &err));
  if (U_FAILURE(err) || !converter) return codes;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return codes;
  for (unsigned pointer = 0; pointer < 126 * 190; ++pointer) {
    const unsigned lead = pointer / 190 + 0x81;
    const unsigned offset = pointer % 190;
    const unsigned trail = offset + (offset < 0x3F ? 0x40 : 0x41);
    const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    UChar unit[2];
    err = U_ZERO_ERROR;
    const int32_t length = ucnv_toUChars(converter.get(), unit, 2, pair, 2, &err);
    if (U_FAILURE(err) || length != 1) continue;
    const UChar cp = unit[0];
    if (cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xE5E5 || codes[cp] != 0) continue;
    codes[cp] = static_cast<std::uint16_t>(lead << 8 | trail);
  }
  codes[0x20AC] = 0x80;
  return codes;
}

}  // namespace

std::string encode_gbk(std::string_view utf8) {
  static const std::vector<std::uint16_t> codes = build_gbk_codes();
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
      const std::size_t start = pos;
      while (pos < utf8.size() && static_cast<unsigned char>(utf8[pos]) < 0x80) ++pos;
      out.append(utf8.substr(start, pos - start));
      continue;
    }
    const char32_t cp = next_code_point(utf8, pos).value_or(U'\uFFFD');
    const std::uint16_t code = cp < 0x10000 ? codes[cp] : 0;
    if (code > 0xFF) {
      out.push_back(static_cast<char>(code >> 8));
      out.push_back(static_cast<char>(code & 0xFF));
    } else if (code != 0) {
      out.push_back(static_cast<char>(code));
    } else {
      char digits[16];
      const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(cp)).ptr;
      out.append("&#").append(digits, end).push_back(';');
    }
  }
  return out;
}

std::string to_lower(std::string_view utf8) {
  if (is_ascii(utf8)) {
    return ascii_lower(utf8);
  }
  std::string valid = utf8_lossy(utf8);
  if (valid.size() > kPiece * 256) return valid;  // beyond ICU's 32-bit lengths
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);
  if (U_FAILURE(err)) return valid;
  std::string out(valid.size() + 16, '\0');
  err = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                        static_cast<int32_t>(valid.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    err = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                  static_cast<int32_t>(valid.size()), &err);
  }
  ucasemap_close(map);
  if (U_FAILURE(err)) return valid;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// ---------------------------------------------------------------------------
// Terminal column widths.

std::size_t display_width(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  if (c == 0xAD) return 1;  // the soft hyphen is shown
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
      return 0;
    default:
      break;
  }
  if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul vowels and finals join the syllable before
  const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto cp = next_code_point(utf8, pos);
    width += cp ? display_width(*cp) : 1;
  }
  return width;
}

// ---------------------------------------------------------------------------
// Domain names.

namespace {

struct UidnaClose {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  static const std::unique_ptr<UIDNA, UidnaClose> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, UidnaClose>(U_SUCCESS(status) ? p : nullptr);
  }();
  if (!idna) return std::nullopt;
  if (domain.size() > (INT32_MAX - 16) / 4) return std::nullopt;  // beyond ICU's 32-bit lengths
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

}  // namespace torvik::text
