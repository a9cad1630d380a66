#include "utils/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace torvik::text {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// 你好 in UTF-8 and in GBK.
const std::string kNihaoUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
const std::string kNihaoGbk = bytes({0xC4, 0xE3, 0xBA, 0xC3});

struct DetectCase {
  const char* name;
  std::string sample;
  std::string_view expected;
};

TEST(DetectTextEncoding, Table) {
  const DetectCase cases[] = {
      {"empty sample", "", "UTF-8"},
      {"plain ASCII", "hello\nworld\n", "UTF-8"},
      {"UTF-8 mark then GBK bytes", "\xEF\xBB\xBF" + kNihaoGbk, "UTF-8"},
      {"valid UTF-8 Chinese", "a" + kNihaoUtf8 + "b", "UTF-8"},
      {"GBK text", kNihaoGbk, "GBK"},
      {"UTF-8 cut inside the last character", kNihaoUtf8 + kNihaoUtf8.substr(0, 2), "UTF-8"},
      {"UTF-8 cut after one byte of the last character", kNihaoUtf8 + "\xE4", "UTF-8"},
      {"cut four-byte sequence", "ok\xF0\x9F\x98", "UTF-8"},
      {"invalid before a cut end still counts", kNihaoGbk + "\xE4\xBD", "GBK"},
      {"only 0x80 and 0xFF high bytes",
       "a\x80z\xFF"
       "b\x80\x80",
       "UTF-8"},
      {"lead followed by ASCII letter pairs", "\x81\x40", "GBK"},
      {"lead followed by DEL is no pair", "\x81\x7F", "UTF-8"},
      {"lead followed by FF is no pair", "\xFE\xFF", "UTF-8"},
      {"overlong form is invalid and pairs", "\xC0\xAF", "GBK"},
      {"lead then an ASCII block", std::string(8, 'x') + "\x81" + std::string(16, 'y'), "GBK"},
      {"surrogate is invalid and pairs", "\xED\xA0\x80", "GBK"},
      {"UTF-16LE mark alone", "\xFF\xFE", "UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_text_encoding(c.sample, Encoding::gbk()).name(), c.expected) << c.name;
  }
  EXPECT_EQ(detect_text_encoding(kNihaoGbk, Encoding::gb18030()).name(), "gb18030");
}

TEST(DetectTextEncoding, PiecesGiveTheSameAnswerAsTheWhole) {
  const std::string samples[] = {
      "\xEF\xBB\xBF" + kNihaoGbk,
      "abcdefghijklmnop" + kNihaoUtf8 + "0123456789abcdef" + kNihaoUtf8,
      "abcdefghijklmnopqrstuvwxyz" + kNihaoGbk + "tail",
      kNihaoUtf8 + "\xE4\xBD",
      std::string(37, 'x') + "\x81" + std::string(20, 'y'),
      // A pair early, then valid text long enough for the bulk check, then
      // one bad byte far from the pair.
      kNihaoUtf8 + std::string(40, 'a') + kNihaoUtf8 + kNihaoUtf8 + std::string(19, 'b') + "\xFF" + "c",
      kNihaoUtf8 + std::string(33, 'a') + kNihaoUtf8 + "\xE4\xBD" + "d",
      kNihaoUtf8 + std::string(33, 'a') + kNihaoUtf8 + std::string(30, 'e') + "\xF0\x9F\x98",
      // Invalid before any pair, the pair much later.
      "\x80" + std::string(40, 'a') + kNihaoGbk,
  };
  for (const auto& sample : samples) {
    std::string_view whole = detect_text_encoding(sample, Encoding::gbk()).name();
    for (std::size_t cut1 = 0; cut1 <= sample.size(); ++cut1) {
      for (std::size_t cut2 = cut1; cut2 <= sample.size(); cut2 += 3) {
        EncodingDetector detector;
        detector.feed(std::string_view(sample).substr(0, cut1));
        detector.feed(std::string_view(sample).substr(cut1, cut2 - cut1));
        detector.feed(std::string_view(sample).substr(cut2));
        ASSERT_EQ(detector.result(Encoding::gbk()).name(), whole) << cut1 << " " << cut2;
      }
    }
  }
}

struct DecodeCase {
  const char* name;
  std::string input;
  const Encoding* chosen;
  std::string text;
  std::string_view used;
  bool errors;
};

TEST(Decode, Table) {
  const std::string fffd = "\xEF\xBF\xBD";
  const DecodeCase cases[] = {
      {"empty", "", &Encoding::utf8(), "", "UTF-8", false},
      {"UTF-8 unchanged", "a" + kNihaoUtf8, &Encoding::utf8(), "a" + kNihaoUtf8, "UTF-8", false},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFhi", &Encoding::utf8(), "hi", "UTF-8", false},
      {"UTF-8 mark wins over GBK", "\xEF\xBB\xBF" + kNihaoUtf8, &Encoding::gbk(), kNihaoUtf8, "UTF-8", false},
      {"GBK", kNihaoGbk, &Encoding::gbk(), kNihaoUtf8, "GBK", false},
      {"gb18030 four-byte sequence", bytes({0x81, 0x30, 0x81, 0x30}), &Encoding::gb18030(), "\xC2\x80",
       "gb18030", false},
      {"UTF-16LE mark wins over GBK", bytes({0xFF, 0xFE, 'h', 0, 'i', 0}), &Encoding::gbk(), "hi", "UTF-16LE",
       false},
      {"UTF-16BE mark", bytes({0xFE, 0xFF, 0x4F, 0x60, 0x59, 0x7D}), &Encoding::utf8(), kNihaoUtf8,
       "UTF-16BE", false},
      {"UTF-16LE odd trailing byte", bytes({0xFF, 0xFE, 'a', 0, 'b'}), &Encoding::utf8(), "a" + fffd,
       "UTF-16LE", true},
      {"UTF-16LE unpaired surrogate", bytes({0xFF, 0xFE, 0x00, 0xD8, 'a', 0}), &Encoding::utf8(), fffd + "a",
       "UTF-16LE", true},
      {"mark only", "\xEF\xBB\xBF", &Encoding::gbk(), "", "UTF-8", false},
      {"broken UTF-8 sequence then ASCII",
       "\xE4\xBD"
       "A",
       &Encoding::utf8(), fffd + "A", "UTF-8", true},
      {"lone continuation bytes", "\x80\x80", &Encoding::utf8(), fffd + fffd, "UTF-8", true},
      {"cut at the end", "ok\xE4\xBD", &Encoding::utf8(), "ok" + fffd, "UTF-8", true},
      {"F0 80 is three subparts", "\xF0\x80\x80", &Encoding::utf8(), fffd + fffd + fffd, "UTF-8", true},
      {"GBK lead before ASCII keeps the ASCII", bytes({0x81, ' ', 'A'}), &Encoding::gbk(), fffd + " A", "GBK",
       true},
      // A lone 0x80 is the euro sign in GBK and gb18030; as a trail byte it is
      // part of its pair, and after a cut four-byte start it stands alone again.
      {"GBK lone 0x80", bytes({'a', 0x80, 'b'}), &Encoding::gbk(),
       "a\xE2\x82\xAC"
       "b",
       "GBK", false},
      {"gb18030 lone 0x80", bytes({0x80}), &Encoding::gb18030(), "\xE2\x82\xAC", "gb18030", false},
      {"GBK 0x80 as a trail byte", bytes({0x81, 0x80}), &Encoding::gbk(), "\xE4\xBA\x90", "GBK", false},
      {"gb18030 0x80 after a cut four-byte start", bytes({0x81, 0x30, 0x80}), &Encoding::gb18030(),
       fffd + "0\xE2\x82\xAC", "gb18030", true},
      {"windows-1252", bytes({'c', 0xE9}), Encoding::for_label("latin1"), "c\xC3\xA9", "windows-1252", false},
      {"x-user-defined", bytes({'a', 0x80}), Encoding::for_label("x-user-defined"), "a\xEF\x9E\x80",
       "x-user-defined", false},
      {"replacement", "anything", Encoding::for_label("iso-2022-kr"), fffd, "replacement", true},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.chosen, nullptr) << c.name;
    DecodeResult result = decode(c.input, *c.chosen);
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.encoding->name(), c.used) << c.name;
    EXPECT_EQ(result.had_errors, c.errors) << c.name;
  }
}

TEST(Decode, StreamingInPiecesMatchesWholeDecoding) {
  const std::string inputs[] = {
      "\xEF\xBB\xBF"
      "abc" +
          kNihaoUtf8 +
          "\xE4\xBD"
          "x" +
          kNihaoUtf8,
      bytes({0xFF, 0xFE, 0x60, 0x4F, 0x3D, 0xD8, 0x00, 0xDE, 'z', 0}),
      "plain " + kNihaoGbk + " text \x80" + kNihaoGbk + bytes({0x81, 0x80, 0x81, 0x30, 0x80}),
  };
  const Encoding* encodings[] = {&Encoding::utf8(), &Encoding::utf8(), &Encoding::gbk()};
  for (int k = 0; k < 3; ++k) {
    const std::string& input = inputs[k];
    DecodeResult whole = decode(input, *encodings[k]);
    Decoder decoder(*encodings[k]);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      std::string out;
      decoder.feed(std::string_view(input).substr(0, cut), out);
      decoder.feed(std::string_view(input).substr(cut), out);
      decoder.finish(out);
      ASSERT_EQ(out, whole.text) << k << " cut " << cut;
      ASSERT_EQ(decoder.encoding().name(), whole.encoding->name()) << k << " cut " << cut;
      ASSERT_EQ(decoder.had_errors(), whole.had_errors) << k << " cut " << cut;
    }
    // Byte by byte, reusing the decoder for a new text.
    std::string out;
    for (char c : input) decoder.feed(std::string_view(&c, 1), out);
    decoder.finish(out);
    EXPECT_EQ(out, whole.text) << k;
  }
}

TEST(Decode, EachTextSniffsItsOwnMark) {
  Decoder decoder(Encoding::gbk());
  DecodeResult first = decoder.decode(bytes({0xFF, 0xFE, 'a', 0}));
  EXPECT_EQ(first.encoding->name(), "UTF-16LE");
  DecodeResult second = decoder.decode(kNihaoGbk);
  EXPECT_EQ(second.encoding->name(), "GBK");
  EXPECT_EQ(second.text, kNihaoUtf8);
  EXPECT_FALSE(second.had_errors);
}

TEST(EncodeGbk, WritesGbkAndEscapesTheRest) {
  EXPECT_EQ(encode_gbk(kNihaoUtf8), kNihaoGbk);
  EXPECT_EQ(encode_gbk("a\xF0\x9F\x98\x80"
                       "b"),
            "a&#128512;b");
  EXPECT_EQ(encode_gbk("\xE2\x82\xAC"), bytes({0x80}));  // the euro sign has a one-byte code
  EXPECT_EQ(encode_gbk(""), "");
  std::string long_text;
  for (int i = 0; i < 300000; ++i) long_text += kNihaoUtf8;
  std::string expected;
  for (int i = 0; i < 300000; ++i) expected += kNihaoGbk;
  EXPECT_EQ(encode_gbk(long_text), expected);
}

TEST(EncodeGbk, NamedCharacters) {
  const struct {
    const char* name;
    std::string text;
    std::string gbk;
  } cases[] = {
      {"ASCII with NUL", std::string("a\0z", 3), std::string("a\0z", 3)},
      {"first pointer", "\xE4\xB8\x82", bytes({0x81, 0x40})},             // U+4E02
      {"trail after the 0x7F gap", "\xE4\xBA\x90", bytes({0x81, 0x80})},  // U+4E90
      {"ideographic space", "\xE3\x80\x80", bytes({0xA1, 0xA1})},         // U+3000
      {"euro sign", "\xE2\x82\xAC", bytes({0x80})},                       // U+20AC
      {"zero width space",
       "a\xE2\x80\x8B"
       "b",
       "a&#8203;b"},                                                               // U+200B
      {"right-to-left override", "\xE2\x80\xAE", "&#8238;"},                       // U+202E
      {"word joiner", "\xE2\x81\xA0", "&#8288;"},                                  // U+2060
      {"variation selector", "\xEF\xB8\x80", "&#65024;"},                          // U+FE00
      {"byte order mark", "\xEF\xBB\xBF", "&#65279;"},                             // U+FEFF
      {"soft hyphen", "\xC2\xAD", "&#173;"},                                       // U+00AD
      {"n with grave", "\xC7\xB9", bytes({0xA8, 0xBF})},                           // U+01F9
      {"ideographic description character", "\xE2\xBF\xB0", bytes({0xA9, 0x8A})},  // U+2FF0
      {"ideographic variation indicator", "\xE3\x80\xBE", bytes({0xA9, 0x89})},    // U+303E
      {"m with acute", "\xE1\xB8\xBF", bytes({0xA8, 0xBC})},                       // U+1E3F
      {"CJK extension A", "\xE3\x90\x80", "&#13312;"},                    // U+3400, four bytes in gb18030
      {"private use", "\xEE\x80\x80", bytes({0xAA, 0xA1})},               // U+E000
      {"private use left out of the index", "\xEE\x97\xA5", "&#58853;"},  // U+E5E5
      {"outside the BMP", "\xF0\xA0\x80\x80", "&#131072;"},               // U+20000
      {"ill-formed byte",
       "a\xFF"
       "b",
       "a&#65533;b"},
      {"cut-off sequence", "\xE4\xBD", "&#65533;"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_gbk(c.text), c.gbk) << c.name;
}

// Every scalar value of the BMP written as GBK reads back as itself, or is
// written as its numeric character reference when GBK has no code for it;
// one by one, and all of them in one text.
TEST(EncodeGbk, WholeBmpRoundTrip) {
  std::string text;
  std::string all;
  std::string all_read_back;
  int encodable = 0;
  for (char32_t cp = 0; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    text.clear();
    append_utf8(cp, text);
    const std::string written = encode_gbk(text);
    const std::string reference = "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
    all += text;
    if (written == reference) {
      all_read_back += reference;
      continue;
    }
    all_read_back += text;
    ++encodable;
    ASSERT_LE(written.size(), 2u) << std::hex << static_cast<std::uint32_t>(cp);
    DecodeResult read = decode(written, Encoding::gbk());
    ASSERT_EQ(read.text, text) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_FALSE(read.had_errors) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // ASCII, and one code point for each of the 23940 pairs but 0xA3A0.
  EXPECT_EQ(encodable, 128 + 23940 - 1);
  DecodeResult read = decode(encode_gbk(all), Encoding::gbk());
  EXPECT_TRUE(read.text == all_read_back);
  EXPECT_FALSE(read.had_errors);
}

TEST(EncodingLabels, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"utf-8", "UTF-8"},         {"UTF8", "UTF-8"},        {" gbk\t", "GBK"},
      {"gb2312", "GBK"},          {"GB18030", "gb18030"},   {"shift-jis", "Shift_JIS"},
      {"latin1", "windows-1252"}, {"utf-16le", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},   {"big5", "Big5"},         {"euc-kr", "EUC-KR"},
  };
  for (const auto& [label, name] : cases) {
    const Encoding* e = Encoding::for_label(label);
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->name(), name) << label;
  }
  EXPECT_EQ(Encoding::for_label("no-such-encoding"), nullptr);
  EXPECT_EQ(Encoding::for_label(""), nullptr);
}

TEST(EncodingLabels, EveryTableEncodingDecodes) {
  const char* labels[] = {"ibm866",       "iso-8859-2",     "iso-8859-3",   "iso-8859-4",   "iso-8859-5",
                          "iso-8859-6",   "iso-8859-7",     "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",
                          "iso-8859-13",  "iso-8859-14",    "iso-8859-15",  "koi8-r",       "koi8-u",
                          "macintosh",    "windows-874",    "windows-1250", "windows-1251", "windows-1252",
                          "windows-1253", "windows-1254",   "windows-1255", "windows-1256", "windows-1257",
                          "windows-1258", "x-mac-cyrillic", "big5",         "euc-jp",       "iso-2022-jp",
                          "shift_jis",    "euc-kr"};
  for (const char* label : labels) {
    const Encoding* e = Encoding::for_label(label);
    ASSERT_NE(e, nullptr) << label;
    DecodeResult result = decode("plain ascii", *e);
    EXPECT_EQ(result.text, "plain ascii") << label;
    EXPECT_FALSE(result.had_errors) << label;
  }
}

TEST(Utf8Helpers, ValidityLossyAndLowerCase) {
  EXPECT_TRUE(is_valid_utf8(kNihaoUtf8));
  EXPECT_FALSE(is_valid_utf8(kNihaoGbk));
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_lower("Main.RS"), "main.rs");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
}

TEST(Utf8Helpers, ValidPrefixLengthAcrossAsciiBlocks) {
  const std::string run(21, 'a');  // longer than one sixteen-byte block
  const struct {
    std::string text;
    std::size_t want;
  } cases[] = {
      {run, 21},
      {run + kNihaoUtf8 + run, 48},
      {run + "\xE4\xBD", 21},
      {run + kNihaoUtf8 + "\xC3", 27},
      {run + "\xF0\x9F\x98\x80" + run, 46},
      {run + "\xED\xA0\x80", 21},
      {run + "\xE0\x80\x80", 21},
      {run + "\xF4\x90\x80\x80", 21},
      {run + "\xC3\xA9\x80", 23},
      {std::string(16, 'z') + "\xFF", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8_prefix_length(c.text), c.want) << c.text.size();
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文🙂", "中文🙂"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x99", "\xEF\xBF\xBD"},                          // truncated
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TrimUnicodeWhiteSpace, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  yes \n", "yes"},
      {"IJKLM`", "IJKLM`"},  // letters whose low bits spell white space
      {"\xE3\x80\x80\xE4\xBD\xA0\xE5\xA5\xBD\xC2\xA0", kNihaoUtf8},  // U+3000 ... U+00A0
      {"\t\v\f\r\xC2\x85 x \xE2\x80\xA8\xE2\x80\xA9", "x"},          // NEL, U+2028, U+2029
      {" \t\xE3\x80\x80\n", ""},                                     // nothing but white space
      {" a \xE3\x80\x80 b ", "a \xE3\x80\x80 b"},                    // inner white space kept
      {"\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF"},              // U+200B, U+FEFF are not white space
      {" \xFF ", "\xFF"},             // ill-formed bytes kept
      {" \x80\xE3\x80\x80", "\x80"},  // a stray continuation byte
      {"\xE3\x80 ", "\xE3\x80"},      // cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(DomainToAscii, MapsAndPunycodes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"B\xC3\x9C"
       "CHER.Example",
       "xn--bcher-kva.example"},           // mapped to lower case
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},  // ß kept (non-transitional)
      {"\xE4\xBE\x8B\xE3\x81\x88\xE3\x80\x82\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
       "xn--r8jz45g.xn--zckzah"},  // ideographic full stop separates
      {"EXAMPLE.com", "example.com"},
      {"b\xC3\xBC"
       "cher..de",
       "xn--bcher-kva..de"},  // empty label allowed
      {"-b\xC3\xBC"
       "cher-.de",
       "xn---bcher--o2a.de"},  // hyphen rules not checked
      {"a\xE2\x80\x8D"
       "b.com",
       std::nullopt},  // ZWJ outside its context
      {"\xD7\x90"
       "a.com",
       std::nullopt},                      // Hebrew then Latin: bidi rule
      {"\xE2\x92\x88.com", std::nullopt},  // U+2488 is disallowed
      {"\xFF.com", std::nullopt},          // ill-formed UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(domain_to_ascii(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace torvik::text
