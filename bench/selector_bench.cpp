// The selector test of the body filters on buffered elements of typical page markup (1-5 KB):
// the token fast path against the full HTML5 parse, and the public entry that picks between them.
//
//   build/release/bench/selector_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/selector/element_tree.h"
#include "filter/selector/fast_builder.h"
#include "filter/selector/gumbo_builder.h"
#include "filter/selector/matcher.h"
#include "filter/selector/selector.h"
#include "filter/selector/selector_matches.h"

namespace {

using namespace mavlen::filter::selector;

// One product card / article teaser as a CMS writes it; `i` varies classes, text and length.
std::string card(int i) {
  // Every fifth card also gets the class "ad", so i = 0, 5, 10 and so on fit the selector ".ad":
  // 40 of the 200 cards in a workload.
  std::string out = "<div class=\"card card-" + std::to_string(i % 7) + (i % 5 == 0 ? " ad" : "") +
                    "\" id=\"item-" + std::to_string(i) + "\" data-position=\"" +
                    std::to_string(i) + "\">\n";
  out += "  <a class=\"card-link\" href=\"/products/item-" + std::to_string(i) +
         "?utm_source=list\" title=\"Item " + std::to_string(i) + "\">\n";
  out += "    <img src=\"/media/" + std::to_string(i) +
         ".jpg\" alt=\"Product picture\" width=\"320\" height=\"240\" loading=\"lazy\">\n  </a>\n";
  out += "  <div class=\"card-body\">\n    <h3 class=\"card-title\">Item number " +
         std::to_string(i) + "</h3>\n";
  // The count runs from 1 to 6 and then starts again (i = 5 gives 6, i = 6 gives 1), which spreads
  // the element sizes.
  const int paragraphs = 1 + i % 6;
  for (int p = 0; p < paragraphs; ++p) {
    out +=
        "    <p class=\"card-text\">Lorem ipsum dolor sit amet, <strong>consectetur</strong> "
        "adipiscing elit, sed do <em>eiusmod tempor</em> incididunt ut labore et dolore magna "
        "aliqua. Ut enim ad <a href=\"/more\">minim veniam</a>, quis nostrud exercitation "
        "ullamco laboris nisi ut aliquip ex ea commodo consequat.<br>Duis aute irure dolor "
        "&amp; more.</p>\n";
  }
  out += "    <ul class=\"features\">\n";
  for (int f = 0; f < 4; ++f) {
    out += "      <li class=\"feature\"><span class=\"icon icon-" + std::to_string(f) +
           "\"></span> Feature " + std::to_string(f) + "</li>\n";
  }
  out += "    </ul>\n    <!-- price block -->\n    <div class=\"price\"><span class=\"amount\">" +
         std::to_string(10 + i) + ".99</span> <span class=\"currency\">EUR</span></div>\n";
  out += "    <button type=\"button\" class=\"btn btn-primary\" data-id=\"" + std::to_string(i) +
         "\">Add to cart</button>\n  </div>\n";
  // Script content is raw text in HTML, so the bare "&&" is no character reference and the text
  // ends only at the closing script tag. The output must end in exactly "</div>\n", because
  // card_with_table counts back over it.
  out += "  <script>window.dataLayer && window.dataLayer.push({item: " + std::to_string(i) +
         "});</script>\n</div>\n";
  return out;
}

// The same card with a table inside, which the fast path leaves to the full parse.
std::string card_with_table(int i) {
  std::string out = card(i);
  // The last 7 characters are "</div>\n", so the table lands just inside the card's outer div,
  // after the script. A change to the ending of card() needs a new offset here.
  out.insert(out.size() - 7,
             "<table class=\"specs\"><tr><td>Weight</td><td>1 kg</td></tr>"
             "<tr><td>Size</td><td>10 cm</td></tr></table>\n");
  return out;
}

// The byte count is the summed size of the elements and must grow with each one added, since
// report() derives the throughput from it.
struct workload {
  std::vector<std::string> elements;
  std::int64_t bytes = 0;
};

const workload& cards() {
  // Built on the first call and then shared by the benchmarks. They call this ahead of their
  // timing loops, so generating the markup is not timed.
  static const workload w = [] {
    workload out;
    for (int i = 0; i < 200; ++i) {
      out.elements.push_back(card(i));
      out.bytes += static_cast<std::int64_t>(out.elements.back().size());
    }
    return out;
  }();
  return w;
}

const workload& mixed_cards() {
  static const workload w = [] {
    workload out;
    for (int i = 0; i < 200; ++i) {
      // Multiples of 10 are multiples of 5 too, so all 20 table cards are also "ad" cards. The
      // other 20 "ad" cards have no table.
      out.elements.push_back(i % 10 == 0 ? card_with_table(i) : card(i));
      out.bytes += static_cast<std::int64_t>(out.elements.back().size());
    }
    return out;
  }();
  return w;
}

const compiled_selector& ad_selector() {
  static const compiled_selector s = compile_selector(".ad").value();
  return s;
}

void report(benchmark::State& state, const workload& w, int hits) {
  // This assumes that one iteration handles every element of the workload exactly once.
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["elements"] = static_cast<double>(w.elements.size());
  state.counters["matched"] = hits;
}

void BM_FastPath(benchmark::State& state) {
  const workload& w = cards();
  element_tree tree;
  int hits = 0;
  for (auto _ : state) {
    // Reset on each pass, so the reported count covers one pass over the cards and does not grow
    // with the number of iterations.
    hits = 0;
    for (const std::string& html : w.elements) {
      // A refusal turns the run into an error, since its time would no longer stand for complete
      // fast builds.
      if (!build_fast(html, tree).accepted) state.SkipWithError("fast path refused a card");
      hits += matches_any(tree, ad_selector()) ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  report(state, w, hits);
}
BENCHMARK(BM_FastPath);

// Uses the same cards and selector as BM_FastPath, so the two times differ by the tree builder and
// the matched counts can be compared directly.
void BM_FullParse(benchmark::State& state) {
  const workload& w = cards();
  element_tree tree;
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string& html : w.elements) {
      build_with_gumbo(html, tree);
      hits += matches_any(tree, ad_selector()) ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  report(state, w, hits);
}
BENCHMARK(BM_FullParse);

// The public entry on cards of which one in ten holds a table (full parse for those).
void BM_SelectorMatchesMixed(benchmark::State& state) {
  const workload& w = mixed_cards();
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string& html : w.elements) hits += selector_matches(html, ad_selector());
    benchmark::DoNotOptimize(hits);
  }
  report(state, w, hits);
}
BENCHMARK(BM_SelectorMatchesMixed);

// Matching alone on a built tree, with a selector that walks the ancestors.
void BM_MatchOnly(benchmark::State& state) {
  const workload& w = cards();
  std::vector<element_tree> trees(w.elements.size());
  // The trees are built before the loop, which leaves only matching in the measured time. The
  // throughput still refers to the size of the source markup.
  for (std::size_t i = 0; i < trees.size(); ++i) build_fast(w.elements[i], trees[i]);
  // By CSS rules this fits the 160 cards without "ad": of their four list items the first and
  // third are odd children, and each holds an icon span.
  const compiled_selector s =
      compile_selector("div.card:not(.ad) ul > li:nth-child(2n+1) .icon").value();
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const element_tree& t : trees) hits += matches_any(t, s);
    benchmark::DoNotOptimize(hits);
  }
  report(state, w, hits);
}
BENCHMARK(BM_MatchOnly);

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    compile_result r = compile_selector(
        "div.card:not(.ad) > ul li:nth-child(2n+1 of .feature), "
        "a[href^='/products' i]:has(> img)");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Compile);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
