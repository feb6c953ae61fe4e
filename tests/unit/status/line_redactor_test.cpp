/*
 * Holds the piecewise redactor to the result of redact() on the whole line. A table of lines
 * around the token and option limits is fed through streamed(), cut at many places, with the
 * output checked after each piece as well as at the end. Further tests pin down how much text may
 * be held back, what happens after the option has cut a line, and that finish() readies the
 * redactor for the next line. The order is feed() any number of times, then finish() once per
 * line.
 */
#include "status/line_redactor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "status/redact.hpp"

namespace cfs {
namespace {

using namespace std::string_view_literals;

// A tail of 40 or more characters makes a token; 39 is the longest that stays plain text.
std::string tokenOf(std::size_t tailLength, char fill = 'A') {
  std::string token = "eyJ";
  token.append(tailLength, fill);
  return token;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Feeds `line` cut at `cuts` (ascending offsets) and finishes it. After each piece, what was
// written must be a start of the whole line's redacted form, and finishing a copy there must
// give the redacted form of the bytes fed so far, as if the line ended there.
std::string streamed(std::string_view line, const std::vector<std::size_t>& cuts) {
  const std::string whole = redact(line);
  LineRedactor redactor;
  std::string out;
  std::size_t from = 0;
  // Runs once more than there are cuts, so that the last pass feeds the rest of the line; with no
  // cuts the line goes in as one piece.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : line.size();
    redactor.feed(line.substr(from, to - from), out);
    from = to;
    EXPECT_EQ(whole.compare(0, out.size(), out), 0) << "after " << to << " bytes: " << out;
    // Finishing changes the redactor's state, so a copy is finished and the original goes on with
    // the next piece.
    LineRedactor endsHere = redactor;
    std::string probe = out;
    endsHere.finish(probe);
    EXPECT_EQ(probe, redact(line.substr(0, to))) << "ended after " << to << " bytes";
    // The option counts as a cut only once its replacement has been written. After tokenOf(20) +
    // "--token" the run has 27 characters past the prefix and may still grow into a token, so the
    // option is held back: finishing the copy adds it, the sizes differ, and cut() must be false.
    EXPECT_EQ(redactor.cut(), probe.ends_with("--token <redacted>") && probe.size() == out.size())
        << "after " << to << " bytes";
  }
  redactor.finish(out);
  EXPECT_FALSE(redactor.cut());
  return out;
}

struct Case {
  std::string name, line;
};

std::vector<Case> lineCases() {
  const std::string t39 = tokenOf(39);
  const std::string t40 = tokenOf(40);
  // Hyphens and letters of the option also count as token characters. tokenOf(32) + "--token x"
  // has 39 of them after the prefix, so it is no token and the option cuts the line; with
  // tokenOf(33) there are 40, the option vanishes into the token and " x" stays.
  return {
      {"plain line", "2026-12-15T06:10:10Z INF Registered tunnel connection connIndex=0"},
      {"empty line", ""},
      {"39 token characters stay", t39 + " end"},
      {"40 token characters go", t40 + " end"},
      {"39 at the line's end", "id=" + t39},
      {"40 at the line's end", "id=" + t40},
      {"long token", "a " + tokenOf(300, 'z') + " b"},
      {"two tokens joined by a full stop", t40 + "." + tokenOf(50)},
      {"short run then token", t39 + ":" + t40},
      {"prefix inside a short run", "eyJeyJ" + std::string(35, 'a') + " x"},
      {"prefix repeated before a long run", "eyJeyJ" + std::string(40, 'a')},
      {"prefix starts at an e of the run", "eeyJ" + std::string(40, 'e')},
      {"partial prefix at the end", "abc ey"},
      {"non-ASCII breaks the run", tokenOf(20) + "\xC3\xA9" + std::string(25, 'A')},
      {"option", "tunnel run --token " + tokenOf(50)},
      {"option twice", "run --token a --token b"},
      {"option alone", "--token"},
      {"option at the end", "cloudflared --token"},
      {"partial option at the end", "cloudflared --toke"},
      {"option glued to text", "x--tokenfile=/a"},
      {"hyphens before the option", "-----token x"},
      {"option inside a token", tokenOf(20) + "--token" + std::string(20, 'a') + " tail"},
      {"option inside a token at the end", tokenOf(33) + "--token"},
      {"option inside a short run cuts", tokenOf(10) + "--token" + std::string(10, 'a') + " x"},
      {"option ends a 39-run", tokenOf(32) + "--token x"},
      {"option ends a 40-run", tokenOf(33) + "--token x"},
      {"token directly followed by option", t40 + "--token x"},
      {"token, blank, option", "a " + t40 + " b --token c"},
      {"option before a token", "--token " + t40},
      {"option text within the prefix", "--tokeyJ" + std::string(40, 'a')},
      {"CR, NUL and high bytes", std::string("a\rb\0c\xFF\xFE", 7)},
      {"many short runs", repeated(tokenOf(38) + " ", 6)},
      {"many tokens", repeated(t40 + " ", 4) + "end"},
  };
}

TEST(LineRedactor, AgreesWithTheWholeLineWhereverTheLineIsCut) {
  for (const Case& c : lineCases()) {
    SCOPED_TRACE(c.name);
    const std::string want = redact(c.line);
    EXPECT_EQ(streamed(c.line, {}), want) << "whole";
    // Offsets 0 and size() are included, so an empty first piece and an empty last piece are fed
    // too.
    for (std::size_t at = 0; at <= c.line.size(); ++at) {
      EXPECT_EQ(streamed(c.line, {at}), want) << "cut at " << at;
    }
    // Block size 1 feeds byte by byte, and sizes above 42 exceed what the redactor may hold back,
    // so held text is met by pieces both shorter and longer than itself.
    for (std::size_t block = 1; block <= 64; ++block) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = block; at < c.line.size(); at += block) cuts.push_back(at);
      EXPECT_EQ(streamed(c.line, cuts), want) << "blocks of " << block;
    }
  }
}

TEST(LineRedactor, HoldsBackOnlyWhatALaterByteCanChange) {
  const std::string clean(1000, 'x');
  struct HoldCase {
    std::string name, end;
    std::string written;  // what the piece gives at once after the clean bytes
  };
  // tokenOf(39) is 42 bytes, and one more token character would turn it into a token, so none of
  // it may be written yet. Once a blank ends the run, nothing later can change it and it comes out
  // whole.
  const HoldCase cases[] = {
      {"a run one short of a token", tokenOf(39), ""},
      {"a token", tokenOf(40), "<token-redacted>"},
      {"a start of the prefix", "ey", ""},
      {"a start of the option", "--toke", ""},
      {"the option", "--token", "--token <redacted>"},
      {"a run that ended", tokenOf(39) + " ", tokenOf(39) + " "},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineRedactor redactor;
    std::string out;
    redactor.feed(clean + c.end, out);
    EXPECT_EQ(out, clean + c.written);
  }
  // The longest undecided text is the 3-byte prefix with 39 characters after it; the fortieth
  // decides it.
  static_assert(kMostHeldBytes == 42);
}

TEST(LineRedactor, IgnoresWhatFollowsTheCut) {
  LineRedactor redactor;
  std::string out;
  redactor.feed("run --to", out);
  EXPECT_FALSE(redactor.cut());
  redactor.feed("ken ", out);
  EXPECT_TRUE(redactor.cut());
  // Neither a token nor a second option after the cut leaves a trace: the line's remaining bytes
  // are dropped until finish().
  redactor.feed(tokenOf(60), out);
  redactor.feed(" --token again", out);
  redactor.finish(out);
  EXPECT_EQ(out, "run --token <redacted>");
}

TEST(LineRedactor, StartsEachLineAfresh) {
  struct LinePair {
    std::string name, first, second;
  };
  // Each pair would give a different result if state leaked across the line end. In the first, 30
  // and 20 characters would join into a run of 50 and become a token, though neither line holds
  // one.
  const LinePair cases[] = {
      {"a run held at the end does not go on", tokenOf(30), std::string(20, 'A')},
      {"a token at the end does not swallow the next line", tokenOf(45), "abc def"},
      {"a cut line is followed by a whole one", "x --token y", "plain"},
      {"a partial option does not complete", "a --tok", "en b"},
      {"a partial prefix does not complete", "a e", "yJ" + std::string(45, 'A')},
  };
  for (const LinePair& c : cases) {
    SCOPED_TRACE(c.name);
    LineRedactor redactor;
    std::string out;
    redactor.feed(c.first, out);
    redactor.finish(out);
    EXPECT_FALSE(redactor.cut());
    // The line feed is added by the test, not fed: the redactor sees line contents only.
    out += '\n';
    redactor.feed(c.second, out);
    redactor.finish(out);
    EXPECT_EQ(out, redact(c.first) + "\n" + redact(c.second));
  }
}

}  // namespace
}  // namespace cfs
