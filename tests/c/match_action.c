/* The engine's C interface used from C11: builds a router from a rules message, matches one
 * request, prints the action JSON, then applies an action to a response (headers, a streamed
 * body, the log entry) and checks what it got. Exits 0 when everything holds. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mavlen/mavlen.h>

/* Shared by main and respond; main turns it into the exit status once all checks have run. */
static int failures = 0;

/* Records a failure but lets the caller go on. Code that would dereference a possibly null result
   therefore tests it again itself, as done for `log` and `json`. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Counts the records and prints them; the text belongs to the callback. */
static void on_log(char* text, void* user_data, int16_t level) {
  /* The counter is the address main registered along with this callback. */
  int* count = (int*)user_data;
  ++*count;
  fprintf(stderr, "engine log (level %d): %s\n", (int)level, text);
  free(text);
}

/* A single rule from /old to /new with 301. main relies on these values for the router length, the
   request path, the status code and the target text in the action JSON. */
static const char kRules[] =
    "{\"hydra:member\":[{\"id\":\"r1\",\"rank\":1,\"source\":{\"path\":\"/old\"},"
    "\"target\":\"/new\",\"redirect_code\":301}]}";

/* The header filter has an empty status list and takes effect for 200, while the body filter lists
   200 and is not created for 404. The ids "h" and "b" reappear in the rule ids header and in the
   log entry. */
static const char kFilterAction[] =
    "{\"status_code_update\":null,\"header_filters\":[{\"filter\":{\"action\":\"override\","
    "\"header\":\"Cache-Control\",\"value\":\"no-store\"},\"on_response_status_codes\":[],"
    "\"rule_id\":\"h\"}],\"body_filters\":[{\"filter\":{\"action\":\"append_child\","
    "\"value\":\"<p>X</p>\",\"element_tree\":[\"html\",\"body\"],\"css_selector\":null},"
    "\"on_response_status_codes\":[200],\"rule_id\":\"b\"}],\"rule_ids\":[\"h\",\"b\"],"
    "\"rules_applied\":null}";

/* A malloc'd chunk, as the body filter takes chunks over. */
static MAVLEN_Buffer chunk_of(const char* text) {
  MAVLEN_Buffer b;
  /* The length leaves out the terminating zero, so a chunk is not a C string and has to be read by
     its length. */
  b.len = strlen(text);
  b.data = (unsigned char*)malloc(b.len);
  memcpy(b.data, text, b.len);
  return b;
}

/* Appends the engine's bytes to `out` (capacity `cap`) and releases them. */
static void append_taken(char* out, size_t cap, MAVLEN_Buffer b) {
  /* A null pointer means this call gave no bytes, so there is nothing to append or free. */
  if (b.data == NULL) return;
  size_t used = strlen(out);
  /* The strict comparison keeps one byte for the terminator: with a capacity of 256 and 250 bytes
     used, 5 more fit but 6 do not. Bytes that do not fit are dropped but still freed, and the
     later body comparison then fails. */
  if (used + b.len < cap) {
    memcpy(out + used, b.data, b.len);
    out[used + b.len] = 0;
  }
  free(b.data);
}

/* Collects visited header fields as "name=value;" into a caller's text. */
struct visited {
  /* Has to start as an empty string, because on_header finds the append position with strlen. */
  char text[256];
  int fields;
};
static void on_header(const char* name, size_t name_len, const char* value, size_t value_len,
                      void* user_data) {
  struct visited* v = (struct visited*)user_data;
  size_t used = strlen(v->text);
  /* The 3 stands for '=', ';' and the terminator. Names and values are copied by their given
     lengths, so nothing here relies on them ending in a zero. */
  if (used + name_len + value_len + 3 > sizeof v->text) return;
  memcpy(v->text + used, name, name_len);
  v->text[used + name_len] = '=';
  memcpy(v->text + used + name_len + 1, value, value_len);
  /* Copies two bytes, the semicolon and the literal's own zero, so the text is a valid C string
     again for the next call. */
  memcpy(v->text + used + name_len + 1 + value_len, ";", 2);
  ++v->fields;
}

/* Releases a list returned by the engine, where each node and both of its texts are separate heap
   blocks. The nodes built on the stack in main and respond hold string literals and must not be
   passed here. */
static void free_headers(MAVLEN_HeaderMap* node) {
  while (node != NULL) {
    /* Read before the node is freed, since the link lives inside it. */
    MAVLEN_HeaderMap* next = node->next;
    free(node->name);
    free(node->value);
    free(node);
    node = next;
  }
}

/* Applies an action to a backend response as a proxy would. */
static void respond(void) {
  MAVLEN_Action* action = mavlen_action_json_deserialize(kFilterAction);
  check(action != NULL, "filter action parses");

  /* Built from the tail up, so the list reads Content-Type, then Cache-Control. */
  MAVLEN_HeaderMap cache = {"Cache-Control", "max-age=60", NULL};
  MAVLEN_HeaderMap type = {"Content-Type", "text/html", &cache};
  /* The result is a separate list that the caller owns. It stays alive for the comparison with the
     visit and for the log entry, and is released at the end. */
  MAVLEN_HeaderMap* headers = mavlen_action_header_filter_filter(action, &type, 200, true);
  /* Counts rather than flags, so a field that appears twice fails the check just like a missing
     one. */
  int overridden = 0, rule_ids = 0;
  for (MAVLEN_HeaderMap* h = headers; h != NULL; h = h->next) {
    if (strcmp(h->name, "Cache-Control") == 0 && strcmp(h->value, "no-store") == 0) ++overridden;
    if (strcmp(h->name, "X-Mavlen-RuleIds") == 0 && strcmp(h->value, "h;b") == 0) ++rule_ids;
  }
  check(overridden == 1, "Cache-Control is overridden");
  check(rule_ids == 1, "rule ids header is added");
  check(strcmp(cache.value, "max-age=60") == 0, "the caller's list is unchanged");

  /* The same fields visited, in the list's order, without a list to release. */
  MAVLEN_Action* visiting = mavlen_action_json_deserialize(kFilterAction);
  struct visited seen = {"", 0};
  mavlen_action_header_filter_visit(visiting, &type, 200, true, on_header, &seen);
  printf("%s\n", seen.text);
  /* The input order was Content-Type, Cache-Control; the output is reversed, with the added rule
     ids field in front. */
  check(
      strcmp(seen.text, "X-Mavlen-RuleIds=h;b;Cache-Control=no-store;Content-Type=text/html;") == 0,
      "the visited fields are the list's, last-first");
  /* Writes the list in the same "name=value;" form as on_header, so one strcmp compares both
     content and order. */
  char expected[256] = "";
  for (MAVLEN_HeaderMap* h = headers; h != NULL; h = h->next) {
    size_t used = strlen(expected);
    snprintf(expected + used, sizeof expected - used, "%s=%s;", h->name, h->value);
  }
  check(strcmp(seen.text, expected) == 0, "the visit and the list agree");
  mavlen_action_drop(visiting);

  char body[256] = "";
  MAVLEN_FilterBodyAction* filter = mavlen_action_body_filter_create(action, 200);
  check(filter != NULL, "a body filter runs for status 200");
  /* The chunk borders cut through tags, "<bo" + "dy>" and "</body" + ">", so the filter has to
     carry its state from one call to the next. The text is compared only after the close, which
     leaves open how much each single call returns. */
  append_taken(body, sizeof body, mavlen_action_body_filter_filter(filter, chunk_of("<html><bo")));
  append_taken(body, sizeof body,
               mavlen_action_body_filter_filter(filter, chunk_of("dy>hi</body")));
  append_taken(body, sizeof body, mavlen_action_body_filter_filter(filter, chunk_of("></html>")));
  /* Fetches the bytes still held back at the end of the body. The filter is not used after this. */
  append_taken(body, sizeof body, mavlen_action_body_filter_close(filter));
  printf("%s\n", body);
  check(strcmp(body, "<html><body>hi<p>X</p></body></html>") == 0, "body is filtered");
  check(mavlen_action_body_filter_create(action, 404) == NULL, "no body filter for 404");

  MAVLEN_Request* request = mavlen_request_create("/page", "example.org", "https", "GET", NULL);
  /* Reads the filtered headers and the action after both filters have run, so neither may be
     released before this call. */
  char* log = mavlen_api_create_log_in_json(request, 200, headers, action, NULL, 1000, "10.0.0.1");
  check(log != NULL, "log entry is built");
  if (log != NULL) {
    printf("%s\n", log);
    /* The log gives the ids as "b", "h", while the header above gave "h;b"; each order is pinned
       where it appears. */
    check(strstr(log, "\"ruleIds\":[\"b\",\"h\"]") != NULL, "log holds the applied rules");
    check(strstr(log, "\"proxy\":\"\"") != NULL, "a null proxy name is empty");
    free(log);
  }
  mavlen_request_drop(request);
  free_headers(headers);
  mavlen_action_drop(action);
}

int main(void) {
  int records = 0;
  /* The engine keeps the address of `records`, so the callback is unregistered before main
     returns. */
  mavlen_set_log_callback(on_log, &records);

  char* version = mavlen_api_get_rule_api_version();
  check(version != NULL && strcmp(version, "2.0.0") == 0, "rule API version is 2.0.0");
  free(version);

  MAVLEN_RulesMessage* rules = mavlen_api_create_rules_message_from_json(kRules);
  check(rules != NULL, "rules message parses");
  /* Since the rules are consumed here, they are neither used nor dropped afterwards. */
  MAVLEN_Router_Rule* router = mavlen_router_create(NULL, rules, 100); /* consumes rules */
  check(router != NULL, "router is built");
  check(mavlen_router_len(router) == 1, "router holds one rule");

  MAVLEN_HeaderMap accept = {"Accept", "text/html", NULL};
  MAVLEN_Request* request = mavlen_request_create("/old", "example.org", "https", "GET", &accept);
  check(request != NULL, "request is built");

  MAVLEN_Action* action = mavlen_router_match_action(router, request);
  check(action != NULL, "an action is returned");

  /* A request read into a kept handle matches like the request it was written from. */
  char* request_json = mavlen_request_json_serialize(request);
  /* Starts with a path the rule does not match, so a later match shows that the JSON really
     replaced the request's content. */
  MAVLEN_Request* kept = mavlen_request_create_from_url("/elsewhere");
  check(request_json != NULL && kept != NULL, "request serialises, kept request is built");
  check(mavlen_request_json_deserialize_into(kept, request_json),
        "request JSON read into a kept request");
  MAVLEN_Action* again = mavlen_router_match_action(router, kept);
  /* Kept until near the end: it is the reference for the buffer variant, for the rebuilt request
     and for the first action after its router is gone. */
  char* again_json = mavlen_action_json_serialize(again);

  /* The action JSON straight from a match, into a caller's buffer, is the same text. */
  char direct[512];
  /* The returned length leaves out the terminating zero, which is why it can be compared with
     strlen. */
  size_t direct_length = mavlen_router_match_action_json_into(router, kept, direct, sizeof direct);
  check(
      again_json != NULL && direct_length == strlen(again_json) && strcmp(direct, again_json) == 0,
      "the action JSON written from a match is the serialised action");
  /* The filler shows whether anything was written. With room for only 2 bytes the call still
     returns the full length, so a caller can allocate and try again. */
  char tiny[2] = {'x', 'x'};
  check(mavlen_router_match_action_json_into(router, kept, tiny, sizeof tiny) == direct_length &&
            tiny[0] == 'x',
        "a buffer too small is left alone and the length needed returned");
  free(request_json);
  mavlen_action_drop(again);

  /* A kept request rebuilt from parts matches like a request made from them. */
  mavlen_request_create_into(kept, "/elsewhere", NULL, NULL, NULL, NULL);
  mavlen_request_create_into(kept, "/old", "example.org", "https", "GET", &accept);
  char* rebuilt = mavlen_request_json_serialize(kept);
  char* made = mavlen_request_json_serialize(request);
  check(rebuilt != NULL && made != NULL && strcmp(rebuilt, made) == 0,
        "a request rebuilt into a kept handle is the request made from the same parts");
  free(rebuilt);
  free(made);
  MAVLEN_Action* rebuilt_action = mavlen_router_match_action(router, kept);
  char* rebuilt_json = mavlen_action_json_serialize(rebuilt_action);
  check(rebuilt_json != NULL && again_json != NULL && strcmp(rebuilt_json, again_json) == 0,
        "and matches the same action");
  free(rebuilt_json);
  mavlen_action_drop(rebuilt_action);
  /* Gives no result to check; the test is that a null handle returns normally. */
  mavlen_request_create_into(NULL, "/old", NULL, NULL, NULL, NULL);
  mavlen_request_drop(kept);

  /* Handles are independent: the action outlives its router and request. */
  mavlen_router_drop(router);
  mavlen_request_drop(request);

  char* json = mavlen_action_json_serialize(action);
  check(json != NULL, "action serialises");
  if (json != NULL) {
    printf("%s\n", json);
    check(strstr(json, "/new") != NULL, "action JSON holds the target");
    check(again_json != NULL && strcmp(json, again_json) == 0,
          "the kept request's action is the same");

    /* Into a caller's buffer: too small leaves it alone and says how much is needed. */
    char small[4] = {'x', 'x', 'x', 'x'};
    /* The first call serves as a size query. It reports the length without the terminator, so the
       buffer below is one byte larger. */
    size_t needed = mavlen_action_json_serialize_into(action, small, sizeof small);
    check(needed == strlen(json), "the length needed is the text's length");
    check(small[0] == 'x', "a buffer too small is left alone");
    char* out = malloc(needed + 1);
    /* The null test comes first, so a failed malloc is reported instead of being written to. */
    check(out != NULL && mavlen_action_json_serialize_into(action, out, needed + 1) == needed &&
              strcmp(out, json) == 0,
          "a buffer of length + 1 receives the same text");
    free(out);
    free(json);
  }
  free(again_json);
  /* The 0 passed here means that no response status is known yet. */
  uint16_t status = mavlen_action_get_status_code(action, 0);
  printf("status %u\n", (unsigned)status);
  check(status == 301, "action sets status 301 before any response exists");
  mavlen_action_drop(action);

  respond();

  /* Bad JSON: a null handle and one error record, never a crash. */
  check(mavlen_request_json_deserialize("{bad") == NULL, "bad request JSON gives null");
  /* The counter has been running since the start, so exactly 1 also shows that building, matching
     and the whole of respond logged nothing. */
  check(records == 1, "one error record for the bad JSON");
  MAVLEN_Request* emptied = mavlen_request_create_from_url("/page");
  /* Here failure is a false return instead of a null handle, and the request still belongs to the
     caller, who drops it below. */
  check(!mavlen_request_json_deserialize_into(emptied, "{bad"),
        "bad JSON read into a request fails");
  check(records == 2, "and logs like a fresh read");
  check(!mavlen_request_json_deserialize_into(NULL, "{}"), "a null request is refused");
  check(mavlen_action_json_serialize_into(NULL, NULL, 0) == 0, "a null action has no JSON");
  mavlen_request_drop(emptied);

  /* Null handles are accepted everywhere. */
  check(mavlen_router_len(NULL) == 0, "null router has length 0");
  check(mavlen_router_match_action(NULL, NULL) == NULL, "null router matches nothing");
  check(mavlen_action_json_serialize(NULL) == NULL, "null action serialises to null");
  mavlen_action_drop(NULL);
  mavlen_request_drop(NULL);
  mavlen_router_drop(NULL);

  /* `records` ends with main, so the engine must not hold on to its address. */
  mavlen_set_log_callback(NULL, NULL);
  return failures == 0 ? 0 : 1;
}
