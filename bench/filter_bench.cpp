// Body filter throughput on generated pages streamed in 4 KiB chunks, as a proxy feeds them:
// the tokenizer alone, append_child without a selector, prepend_child with a class selector that
// tests hundreds of elements, replace with a selector. Bytes processed are input bytes.
//
//   build/release/bench/filter_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
//
// With --rss-stream MB it instead streams MB megabytes through an append filter whose targets
// are small, and prints the resident set size before and after (memory must stay flat).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "filter/filter_body.h"
#include "html/tokenizer.h"

namespace {

// Times HTML body filters and the HTML tokenizer over synthetic pages, and can also watch memory
// use over a long stream. The pages are built once, shared read-only, and picked by the benchmark
// argument. Filter benchmarks differ in the action they build; one common loop creates a filter
// for each pass, feeds it the page in chunks of this size and closes the body. Tokenizer
// benchmarks cut the page the same way but start a new tokenizer on each chunk. The memory mode
// instead keeps one filter alive across many pages and compares resident memory at both ends.
constexpr std::size_t kChunk = 4096;

// A page like the ones sites serve: a head with scripts and styles, then a body of nested divs
// with classes, inline scripts, comments, lists, links and images, about `body_bytes` long.
std::string make_page(std::size_t body_bytes) {
  // The fixed seed gives the same prices, and so the same page, on each run, which keeps results
  // comparable.
  std::mt19937 rng(42);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Running shoes &amp; trail shoes | Example Store</title>\n"
      "<link rel=\"stylesheet\" href=\"/assets/site.css?v=123\">\n"
      "<style>body{margin:0;font-family:sans-serif}.nav>a{color:#333}.card:hover{box-shadow:0 0 "
      "4px #999}</style>\n"
      "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}"
      "if(a<b&&c>d){gtag('js',new Date())}</script>\n"
      "<script src=\"/assets/app.js\" defer></script>\n</head>\n"
      "<body class=\"page page-category\">\n<header class=\"site-header\"><nav class=\"nav\">"
      "<a href=\"/\">Home</a> <a href=\"/shop\">Shop</a> <a href=\"/blog\">Blog</a></nav></header>"
      "\n<main id=\"content\" class=\"container\">\n";
  int n = 0;
  // The size is tested before a card is added and the footer comes afterwards, so the page ends up
  // somewhat longer than body_bytes, never shorter.
  while (page.size() < body_bytes) {
    ++n;
    page += "<div class=\"row\"><div class=\"card product-" + std::to_string(n % 7) +
            "\" data-id=\"" + std::to_string(n) + "\">";
    page += "<!-- product card " + std::to_string(n) + " -->";
    page += "<a class=\"card-link\" href=\"/product/" + std::to_string(n) +
            "?utm_source=list\"><img src=\"/img/p" + std::to_string(n) +
            ".jpg\" alt=\"Product\" width=\"200\" height=\"200\"></a>";
    // The two escaped bytes are one UTF-8 letter, so the text is not pure ASCII. The space after
    // them matters: a hex digit there would be read as part of the escape.
    page += "<div class=\"card-body\"><h3 class=\"title\">Caf\xC3\xA9 runner " + std::to_string(n) +
            "</h3><p class=\"price\">" + std::to_string(40 + rng() % 100) +
            ".99 &euro;</p><ul class=\"tags\"><li>trail</li><li>road</li><li>men</li></ul>"
            "<span class=\"badge\">new</span></div>";
    // Cards 5, 10, 15 and so on carry an ad, the element the replace benchmark selects. Cards 9,
    // 18 and so on carry a script whose string holds a tag-like piece that is script text, not
    // markup. Card 45 has both.
    if (n % 5 == 0) page += "<div class=\"ad\">Advertisement</div>";
    if (n % 9 == 0) page += "<script>track(" + std::to_string(n) + ", '<b>')</script>";
    page += "</div></div>\n";
  }
  page +=
      "</main>\n<footer class=\"site-footer\"><p>&copy; Example</p></footer>\n"
      "<script>document.querySelectorAll('.card').forEach(c=>c.classList.add('ready'))"
      "</script>\n</body>\n</html>\n";
  return page;
}

// Argument 0 gives the page of about 118 KiB, other values the one of about 2 MiB. The first call
// builds both, whichever is asked for, so it has to happen outside a timed loop.
const std::string& page(int size) {
  static const std::string small = make_page(118 * 1024);
  static const std::string large = make_page(2 * 1024 * 1024);
  return size == 0 ? small : large;
}

// Builds an action with a single body filter. The inserted markup is the same for all kinds, so
// benchmarks differ just in kind, element path and selector; std::nullopt means no selector.
mavlen::action::Action action_with(std::string kind, std::vector<std::string> tree,
                                   std::optional<std::string> selector) {
  mavlen::action::Action action;
  action.body_filters.push_back({{std::move(kind), "<div class=\"promo\">Free shipping</div>",
                                  std::move(tree), std::move(selector)},
                                 {},
                                 "r1"});
  return action;
}

void stream(benchmark::State& state, const mavlen::action::Action& prototype) {
  const std::string& html = page(static_cast<int>(state.range(0)));
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    // Each pass works on its own copy, so nothing done to the action carries over to the next. The
    // copy and the creation of the filter are inside the timed loop and count towards the result.
    mavlen::action::Action action = prototype;
    auto filter = mavlen::filter::FilterBodyAction::create(action, 200);
    // One filter sees all chunks of a page in order. substr shortens the last one: 10,000 bytes
    // would go in as 4096, 4096 and 1808.
    for (std::size_t at = 0; at < html.size(); at += kChunk) {
      out_bytes += filter->filter_bytes(std::string_view(html).substr(at, kChunk)).size();
    }
    // Has to follow the last chunk. Its output is counted too, so out_bytes covers the whole
    // filtered body.
    out_bytes += filter->end_body().size();
  }
  benchmark::DoNotOptimize(out_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// The tokenizer alone, reading batches of tokens (next_tokens).
void BM_Tokenizer(benchmark::State& state) {
  const std::string& html = page(static_cast<int>(state.range(0)));
  std::size_t tokens = 0;
  mavlen::html::Token batch[64];
  for (auto _ : state) {
    for (std::size_t at = 0; at < html.size(); at += kChunk) {
      mavlen::html::HtmlTokenizer tokenizer(std::string_view(html).substr(at, kChunk));
      // The count is added before the kind is tested, so tokens delivered by the call that reaches
      // the end of the chunk are included.
      do {
        tokens += tokenizer.next_tokens(batch);
      } while (tokenizer.kind() != mavlen::html::TokenKind::error);
    }
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.counters["bytes_per_token"] =
      static_cast<double>(state.iterations() * html.size()) / static_cast<double>(tokens);
}

// The tokenizer alone, one next_token() call per token.
void BM_TokenizerPull(benchmark::State& state) {
  const std::string& html = page(static_cast<int>(state.range(0)));
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < html.size(); at += kChunk) {
      mavlen::html::HtmlTokenizer tokenizer(std::string_view(html).substr(at, kChunk));
      while (tokenizer.next_token() != mavlen::html::TokenKind::error) ++tokens;
    }
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void BM_AppendNoSelector(benchmark::State& state) {
  stream(state, action_with("append_child", {"html", "body"}, std::nullopt));
}

void BM_PrependClassSelector(benchmark::State& state) {
  // Every card's inner div is a target and is tested against the selector.
  stream(state, action_with("prepend_child", {"div", "div"}, ".badge"));
}

void BM_ReplaceSelector(benchmark::State& state) {
  stream(state, action_with("replace", {"div"}, ".ad"));
}

BENCHMARK(BM_Tokenizer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenizerPull)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendNoSelector)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrependClassSelector)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceSelector)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Resident memory of this process in KiB, or -1 if the status file can't be opened or has no such
// line. atol skips the blanks after the label and stops at the unit.
long rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

int rss_stream(long megabytes) {
  const std::string& html = page(1);
  mavlen::action::Action action = action_with("replace", {"div"}, ".ad");
  auto filter = mavlen::filter::FilterBodyAction::create(action, 200);
  // Taken after the pages and the filter exist, so their memory is in both readings and the
  // difference comes from streaming.
  const long before = rss_kib();
  std::size_t in = 0;
  std::size_t out = 0;
  // Whole pages are streamed until the target is reached, so the input can exceed it by part of a
  // page. For 100 MB that takes 50 passes over the large page.
  while (in < static_cast<std::size_t>(megabytes) << 20) {
    for (std::size_t at = 0; at < html.size(); at += kChunk) {
      out += filter->filter_bytes(std::string_view(html).substr(at, kChunk)).size();
    }
    in += html.size();
  }
  out += filter->end_body().size();
  std::printf("streamed %zu MB in, %zu MB out; RSS before %ld KiB, after %ld KiB; held %zu bytes\n",
              in >> 20, out >> 20, before, rss_kib(), filter->held_bytes());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, because this flag is not one of its
  // own.
  if (argc == 3 && std::string_view(argv[1]) == "--rss-stream") {
    return rss_stream(std::atol(argv[2]));
  }
  // Besides reporting the sizes, this builds both pages before a benchmark starts.
  std::printf("pages: %zu bytes and %zu bytes\n", page(0).size(), page(1).size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
