// The pull tokenizer: event sequence, trimming, references kept apart, and malformed input.
#include "src/extract/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/extract/test_files.h"

namespace folioscan {
namespace {

// Events rendered compactly: S(name) E(name) M(name) T(text) R(ref) C(cdata) and so on.
std::string events(std::string_view xml, bool trim = false) {
  XmlReader reader(xml, {.trim_text = trim});
  std::string out;
  for (;;) {
    auto e = reader.next();
    if (!e) return out + "error";
    auto put = [&](const char* tag, std::string_view body) {
      out += tag;
      out += "(";
      out += body;
      out += ") ";
    };
    switch (e->kind) {
      case XmlEventKind::Start:
        put("S", e->name);
        break;
      case XmlEventKind::End:
        put("E", e->name);
        break;
      case XmlEventKind::Empty:
        put("M", e->name);
        break;
      case XmlEventKind::Text:
        put("T", e->content);
        break;
      case XmlEventKind::CData:
        put("C", e->content);
        break;
      case XmlEventKind::Comment:
        put("#", e->content);
        break;
      case XmlEventKind::Decl:
        put("D", e->content);
        break;
      case XmlEventKind::PI:
        put("P", e->content);
        break;
      case XmlEventKind::DocType:
        put("!", e->content);
        break;
      case XmlEventKind::Reference:
        put("R", e->content);
        break;
      case XmlEventKind::Eof:
        return out + "eof";
    }
  }
}

TEST(XmlReader, Events) {
  struct Case {
    std::string xml;
    bool trim;
    std::string events;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><a x=\"1\">hi</a>", false,
       "D(xml version=\"1.0\") S(a) T(hi) E(a) eof"},
      {"\xEF\xBB\xBF<a/>", false, "M(a) eof"},
      {"<a><b/><c attr='>'/></a>", false, "S(a) M(b) M(c) E(a) eof"},
      {"<w:t>Fish &amp; Chips</w:t>", true, "S(w:t) T(Fish) R(amp) T(Chips) E(w:t) eof"},
      {"<w:t>Fish &amp; Chips</w:t>", false, "S(w:t) T(Fish ) R(amp) T( Chips) E(w:t) eof"},
      {"<a> \n\t </a>", true, "S(a) E(a) eof"},
      {"<a>&#233;&#x20AC;</a>", false, "S(a) R(#233) R(#x20AC) E(a) eof"},
      {"<a><![CDATA[<raw>&]]><!-- c --></a>", false, "S(a) C(<raw>&) #( c ) E(a) eof"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false,
       "!( a [<!ENTITY e \"x\">]) S(a) R(e) E(a) eof"},
      {"<?pi data?><a></a >", false, "P(pi data) S(a) E(a) eof"},
      {"text only", false, "T(text only) eof"},
      {"", false, "eof"},
      // Malformed input.
      {"<a></b>", false, "S(a) error"},
      {"</a>", false, "error"},
      {"<a>x & y</a>", false, "S(a) T(x ) error"},
      {"<a>&amp</a>", false, "S(a) error"},
      {"<a>&#;</a>", false, "S(a) error"},
      {"<a", false, "error"},
      {"<a b=\">\"", false, "error"},
      {"<!-- open", false, "error"},
      {"<![CDATA[ open", false, "error"},
      {"<a>\xFF</a>", false, "S(a) error"},
      {"<>", false, "error"},
      {"<a></a x>", false, "S(a) error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events(c.xml, c.trim), c.events) << c.xml;
  }
}

TEST(XmlReader, ErrorsAreSticky) {
  XmlReader reader("<a></b><c/>");
  ASSERT_TRUE(reader.next());
  auto first = reader.next();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("mismatched end tag"), std::string::npos);
  EXPECT_FALSE(reader.next());
}

TEST(XmlReader, Attributes) {
  std::string_view attrs = R"( name="R&amp;D &#x41;" r:id='rId7' empty="" sheetId="3")";
  EXPECT_EQ(xml_attribute(attrs, "name"), "R&D A");
  EXPECT_EQ(xml_attribute(attrs, "empty"), "");
  EXPECT_EQ(xml_attribute(attrs, "missing"), std::nullopt);
  EXPECT_EQ(xml_attribute_local(attrs, "id"), "rId7");  // not "sheetId"
  EXPECT_EQ(xml_attribute(R"( a="&bogus;")", "a"), std::nullopt);
  EXPECT_EQ(xml_attribute(R"( a="unterminated)", "a"), std::nullopt);
  EXPECT_EQ(xml_local_name("w:t"), "t");
  EXPECT_EQ(xml_local_name("t"), "t");
}

// Which namespace a name is in, as elements are entered and left; "*" marks a leave.
TEST(XmlNamespaces, ScopesFollowTheElements) {
  constexpr std::string_view kUris[] = {"urn:a", "urn:b"};
  XmlNamespaces ns(kUris);
  EXPECT_EQ(ns.of("x"), XmlNamespaces::kOther);  // no default namespace declared
  EXPECT_EQ(ns.of("p:x"), XmlNamespaces::kUndeclared);
  ns.enter(R"( xmlns="urn:a" xmlns:p='urn:b' xmlnsq="urn:b" xmlns:o="urn:other")");
  EXPECT_EQ(ns.of("x"), 0);
  EXPECT_EQ(ns.of("p:x"), 1);
  EXPECT_EQ(ns.of("o:x"), XmlNamespaces::kOther);
  EXPECT_EQ(ns.of("q:x"), XmlNamespaces::kUndeclared);  // "xmlnsq" declares nothing
  ns.enter(R"( a="1" xmlns:p="urn:a" xmlns="")");
  EXPECT_EQ(ns.of("p:x"), 0);
  EXPECT_EQ(ns.of("x"), XmlNamespaces::kOther);  // the default namespace undone
  ns.enter(" b=\"xmlns:p='urn:b'\"");            // only looks like a declaration
  EXPECT_EQ(ns.of("p:x"), 0);
  ns.leave();
  ns.leave();
  EXPECT_EQ(ns.of("p:x"), 1);
  EXPECT_EQ(ns.of("x"), 0);
  ns.leave();
  EXPECT_EQ(ns.of("p:x"), XmlNamespaces::kUndeclared);
  ns.leave();  // one leave too many changes nothing
  EXPECT_EQ(ns.of("x"), XmlNamespaces::kOther);
}

// One prefix bound again and again on nested elements, among others: each leave restores the
// binding of the element around it, not merely the first one.
TEST(XmlNamespaces, RebindingsUnwindInOrder) {
  constexpr std::string_view kUris[] = {"urn:a", "urn:b"};
  XmlNamespaces ns(kUris);
  ns.enter(R"( xmlns:p="urn:a")");
  ns.enter(R"( xmlns:q="urn:b" xmlns:p="urn:b")");
  ns.enter(R"( x="1")");
  ns.enter(R"( xmlns:p="urn:a" xmlns="urn:b")");
  EXPECT_EQ(ns.of("p:x"), 0);
  EXPECT_EQ(ns.of("x"), 1);
  ns.leave();
  EXPECT_EQ(ns.of("p:x"), 1);
  EXPECT_EQ(ns.of("q:x"), 1);
  EXPECT_EQ(ns.of("x"), XmlNamespaces::kOther);
  ns.leave();
  EXPECT_EQ(ns.of("p:x"), 1);  // the element between declared nothing
  ns.leave();
  EXPECT_EQ(ns.of("p:x"), 0);
  EXPECT_EQ(ns.of("q:x"), XmlNamespaces::kUndeclared);
  ns.leave();
  EXPECT_EQ(ns.of("p:x"), XmlNamespaces::kUndeclared);
}

// Prefixes that all share one std::hash value, as a file can choose them, declared on one element:
// each keeps its own binding, a rebinding on an inner element hides only its own prefix, and all
// of them leave with their element.
TEST(XmlNamespaces, PrefixesOfOneHashStayApart) {
  constexpr std::string_view kUris[] = {"urn:a", "urn:b"};
  constexpr int kChunks = 10;
  std::vector<std::string> prefixes;
  std::string declarations;
  for (uint64_t i = 0; i < (uint64_t{1} << kChunks); ++i) {
    prefixes.push_back(testing::same_hash_name(kChunks, i));
    declarations += " xmlns:" + prefixes.back() + (i % 2 == 0 ? "=\"urn:a\"" : "=\"urn:b\"");
  }
  // How many prefixes answer other than `expected(i)`.
  auto wrong = [&](const XmlNamespaces& ns, auto expected) {
    int count = 0;
    for (std::size_t i = 0; i < prefixes.size(); ++i)
      count += ns.of_prefix(prefixes[i]) != expected(i);
    return count;
  };
  const std::string inner =
      " xmlns:" + prefixes[1] + "=\"urn:a\" xmlns:" + prefixes[2] + "=\"urn:other\"";
  XmlNamespaces ns(kUris);
  ns.enter(declarations);
  EXPECT_EQ(wrong(ns, [](std::size_t i) { return static_cast<int>(i % 2); }), 0);
  ns.enter(inner);
  EXPECT_EQ(wrong(ns,
                  [](std::size_t i) {
                    return i == 1 ? 0 : i == 2 ? XmlNamespaces::kOther : static_cast<int>(i % 2);
                  }),
            0);
  ns.leave();
  EXPECT_EQ(wrong(ns, [](std::size_t i) { return static_cast<int>(i % 2); }), 0);
  ns.leave();
  EXPECT_EQ(wrong(ns, [](std::size_t) { return XmlNamespaces::kUndeclared; }), 0);
}

TEST(XmlReader, References) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"amp", "&"},  {"lt", "<"},    {"gt", ">"},          {"quot", "\""},
      {"apos", "'"}, {"#65", "A"},   {"#x20AC", "\u20AC"}, {"#x1F600", "\U0001F600"},
      {"nbsp", {}},  {"#xD800", {}}, {"#0", {}},           {"#x110000", {}},
      {"#12a", {}},  {"#", {}},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = append_reference(out, c.body);
    EXPECT_EQ(ok ? std::optional(out) : std::nullopt, c.text) << c.body;
  }
}

}  // namespace
}  // namespace folioscan
