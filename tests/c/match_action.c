/* The engine's C interface used from C11: builds a router from a rules message, matches one
 * request, prints the action JSON and checks what it got. Exits 0 when everything holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mavlen/mavlen.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Counts the records and prints them; the text belongs to the callback. */
static void on_log(char* text, void* user_data, int16_t level) {
  int* count = (int*)user_data;
  ++*count;
  fprintf(stderr, "engine log (level %d): %s\n", (int)level, text);
  free(text);
}

static const char kRules[] =
    "{\"hydra:member\":[{\"id\":\"r1\",\"rank\":1,\"source\":{\"path\":\"/old\"},"
    "\"target\":\"/new\",\"redirect_code\":301}]}";

int main(void) {
  int records = 0;
  mavlen_set_log_callback(on_log, &records);

  char* version = mavlen_api_get_rule_api_version();
  check(version != NULL && strcmp(version, "2.0.0") == 0, "rule API version is 2.0.0");
  free(version);

  MAVLEN_RulesMessage* rules = mavlen_api_create_rules_message_from_json(kRules);
  check(rules != NULL, "rules message parses");
  MAVLEN_Router_Rule* router = mavlen_router_create(NULL, rules, 100); /* consumes rules */
  check(router != NULL, "router is built");
  check(mavlen_router_len(router) == 1, "router holds one rule");

  MAVLEN_HeaderMap accept = {"Accept", "text/html", NULL};
  MAVLEN_Request* request = mavlen_request_create("/old", "example.org", "https", "GET", &accept);
  check(request != NULL, "request is built");

  MAVLEN_Action* action = mavlen_router_match_action(router, request);
  check(action != NULL, "an action is returned");
  /* Handles are independent: the action outlives its router and request. */
  mavlen_router_drop(router);
  mavlen_request_drop(request);

  char* json = mavlen_action_json_serialize(action);
  check(json != NULL, "action serialises");
  if (json != NULL) {
    printf("%s\n", json);
    check(strstr(json, "/new") != NULL, "action JSON holds the target");
    free(json);
  }
  uint16_t status = mavlen_action_get_status_code(action, 0);
  printf("status %u\n", (unsigned)status);
  check(status == 301, "action sets status 301 before any response exists");
  mavlen_action_drop(action);

  /* Bad JSON: a null handle and one error record, never a crash. */
  check(mavlen_request_json_deserialize("{bad") == NULL, "bad request JSON gives null");
  check(records == 1, "one error record for the bad JSON");

  /* Null handles are accepted everywhere. */
  check(mavlen_router_len(NULL) == 0, "null router has length 0");
  check(mavlen_router_match_action(NULL, NULL) == NULL, "null router matches nothing");
  check(mavlen_action_json_serialize(NULL) == NULL, "null action serialises to null");
  mavlen_action_drop(NULL);
  mavlen_request_drop(NULL);
  mavlen_router_drop(NULL);

  mavlen_set_log_callback(NULL, NULL);
  return failures == 0 ? 0 : 1;
}
