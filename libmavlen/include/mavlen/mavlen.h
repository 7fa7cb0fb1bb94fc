/*
 * mavlen.h - the rule engine's C interface.
 *
 * Usage, from a host that serves one project:
 *
 *   MAVLEN_RulesMessage* rules = mavlen_api_create_rules_message_from_json(rules_json);
 *   MAVLEN_Router_Rule* router = mavlen_router_create(config_json, rules, 1000);  // consumes rules
 *   MAVLEN_Request* req = mavlen_request_json_deserialize(request_json);
 *   MAVLEN_Action* action = mavlen_router_match_action(router, req);
 *   char* json = mavlen_action_json_serialize(action);
 *   ... send json ...
 *   free(json);
 *   mavlen_action_drop(action);
 *   mavlen_request_drop(req);
 *   mavlen_router_drop(router);
 *
 * Ownership. Every engine object is an opaque handle with exactly one holder at a time, released
 * exactly once by the function named for it. Text, header nodes and buffer bytes handed across
 * this interface, in either direction, are allocated with malloc and released by the receiver
 * with free. Handles are independent of each other: an action stays valid after the router that
 * produced it and the request it was made for have been dropped.
 *
 * Null handles. Every function accepts null handles and then does nothing or returns its null or
 * empty result. Text arguments may be null (no text).
 *
 * Text. Text crosses the interface as NUL-terminated UTF-8. Incoming text that is not valid UTF-8
 * is refused: the engine logs "Unable to create string for '{text}': {error}" (invalid sequences
 * shown as U+FFFD) and treats it as no text. Outgoing text that would contain a NUL byte is not
 * handed over: the engine logs "Cannot create c string {text}: {error}" and returns null.
 *
 * Errors. No function stops the process on bad input: bad JSON yields a null handle and one
 * error record through the log callback. Allocation failure ends the process.
 *
 * Threads. Functions on different handles may run at the same time on any threads; one handle is
 * used by one thread at a time. The log callback may be called from any thread, several at once.
 */
#ifndef MAVLEN_MAVLEN_H_
#define MAVLEN_MAVLEN_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(MAVLEN_BUILDING_LIBRARY)
#define MAVLEN_EXPORT __attribute__((visibility("default")))
#else
#define MAVLEN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------------------------ */

/* One node of a singly linked list of HTTP header fields; one node per value, a name may occur
 * in several nodes. The empty list is a null pointer. Lists returned by the engine hold their
 * headers last-first (each header is put in front as it is produced); every node and both of its
 * texts are malloc'd and belong to the receiver. */
typedef struct MAVLEN_HeaderMap {
  char* name;
  char* value;
  struct MAVLEN_HeaderMap* next;
} MAVLEN_HeaderMap;

/* A byte string passed by value. `data` is null when `len` is 0. */
typedef struct MAVLEN_Buffer {
  unsigned char* data;
  uint64_t len;
} MAVLEN_Buffer;

/* Opaque handles. */
typedef struct MAVLEN_Router_Rule MAVLEN_Router_Rule;   /* a compiled router and its config */
typedef struct MAVLEN_RulesMessage MAVLEN_RulesMessage; /* a parsed rules message */
typedef struct MAVLEN_Request MAVLEN_Request;           /* a normalised request */
typedef struct MAVLEN_Action MAVLEN_Action;             /* the action for one request */
typedef struct MAVLEN_FilterBodyAction MAVLEN_FilterBodyAction; /* a running body filter */
typedef struct MAVLEN_RouterTrace MAVLEN_RouterTrace;           /* the trace of one request */
typedef struct MAVLEN_Impact MAVLEN_Impact;                     /* an impact question */
typedef struct MAVLEN_Vec_ImpactResultItem MAVLEN_Vec_ImpactResultItem; /* impact results */

/* ---- Routers ------------------------------------------------------------------------------ */

/* Builds a router. `config_json` null or empty: the default router configuration; a
 * configuration that does not parse is logged as "Unable to deserialize router config: {error}"
 * and the default is used. Every rule of `rules` (may be null) is compiled in message order; the
 * rules message is consumed by this call whatever happens. Last, up to `cache_size` tree
 * expressions are compiled ahead of time. Never returns null. */
MAVLEN_EXPORT MAVLEN_Router_Rule* mavlen_router_create(const char* config_json,
                                                       MAVLEN_RulesMessage* rules,
                                                       uint64_t cache_size);

/* Number of rules the router was built from; 0 for a null router. */
MAVLEN_EXPORT uint64_t mavlen_router_len(const MAVLEN_Router_Rule* router);

/* The action for `request` (only read; re-normalised with the router's configuration). A
 * request that matches nothing yields an action that changes nothing. Null when router or
 * request is null. The caller releases the action with mavlen_action_drop. A router is not safe
 * for concurrent use (matching fills its caches): call it from one thread at a time. The request
 * may be used by no other thread during the call. */
MAVLEN_EXPORT MAVLEN_Action* mavlen_router_match_action(MAVLEN_Router_Rule* router,
                                                        const MAVLEN_Request* request);

/* The JSON of the action mavlen_router_match_action would return for the same router and request,
 * written as mavlen_action_json_serialize_into writes it into the caller's buffer `out` of
 * `capacity` bytes, without handing out an action: the action is built over storage the router
 * keeps from call to call, so that a caller that keeps its buffer matches without allocating.
 * Returns the text's length in bytes, without the terminating NUL: when it is below `capacity`,
 * `out` holds the text and a NUL; otherwise `out` is left alone and the caller calls again (the
 * match is made again) with at least that length plus one byte. Returns 0 when router or request
 * is null, and when matching or serialising fails, after logging what mavlen_router_match_action
 * and mavlen_action_json_serialize log. `out` may be null when `capacity` is 0. Same threading
 * rule as mavlen_router_match_action. */
MAVLEN_EXPORT size_t mavlen_router_match_action_json_into(MAVLEN_Router_Rule* router,
                                                          const MAVLEN_Request* request, char* out,
                                                          size_t capacity);

/* Releases the router and everything it compiled. */
MAVLEN_EXPORT void mavlen_router_drop(MAVLEN_Router_Rule* router);

/* ---- Requests ----------------------------------------------------------------------------- */

/* Builds a request. A null `url` stands for "/"; null host, scheme or method leave the field
 * absent (a text that is not UTF-8 is logged and counts as null). The URL is normalised with the
 * default router configuration. Header nodes whose name and value are both valid text are added
 * in list order; others are skipped. The header list is only read and stays the caller's. Never
 * returns null. */
MAVLEN_EXPORT MAVLEN_Request* mavlen_request_create(const char* url, const char* host,
                                                    const char* scheme, const char* method,
                                                    const MAVLEN_HeaderMap* headers);

/* Rebuilds `request` from the parts, replacing all of its content: the result is the request
 * mavlen_request_create would return for the same arguments, but the request's storage is reused,
 * so that a request rebuilt again and again (kept by a host between the requests it serves) stops
 * allocating once it has grown. Same texts, checks and logs as mavlen_request_create; the header
 * list is only read. Does nothing for a null request. Where mavlen_request_create would fail (and
 * return null), the request is left empty (no parts, no headers) and the failure logged as there.
 * The request stays the caller's to drop. */
MAVLEN_EXPORT void mavlen_request_create_into(MAVLEN_Request* request, const char* url,
                                              const char* host, const char* scheme,
                                              const char* method, const MAVLEN_HeaderMap* headers);

/* Builds a request from a bare absolute URL (scheme, host, path and query taken from it).
 * Logs "cannot create request for url {url}: {error}" and returns null when the URL does not
 * parse. */
MAVLEN_EXPORT MAVLEN_Request* mavlen_request_create_from_url(const char* url);

/* Parses request JSON. Null for null text; on text that does not parse logs
 * "cannot deserialize request {error} for string {json}" and returns null. */
MAVLEN_EXPORT MAVLEN_Request* mavlen_request_json_deserialize(const char* json);

/* Parses request JSON into an existing request, replacing all of its content: the result is the
 * request mavlen_request_json_deserialize would return for the same text, but the request's
 * storage is reused, so that a request read into again and again (one per connection, say) stops
 * allocating once it has grown. True on success. False for a null request or null text (the
 * request is left as it was); on text that does not parse it logs what
 * mavlen_request_json_deserialize logs, leaves the request empty (no path, host, scheme, method or
 * headers: it must not be matched) and returns false. The request stays the caller's to drop. */
MAVLEN_EXPORT bool mavlen_request_json_deserialize_into(MAVLEN_Request* request, const char* json);

/* Request JSON as malloc'd text; null for a null request or when serialising fails. */
MAVLEN_EXPORT char* mavlen_request_json_serialize(const MAVLEN_Request* request);

MAVLEN_EXPORT void mavlen_request_drop(MAVLEN_Request* request);

/* ---- Actions ------------------------------------------------------------------------------ */

/* Action JSON as malloc'd text. Null for a null action; on failure logs
 * "Unable to serialize to action: {error}" and returns null. */
MAVLEN_EXPORT char* mavlen_action_json_serialize(const MAVLEN_Action* action);

/* The text mavlen_action_json_serialize would return, written into the caller's buffer `out` of
 * `capacity` bytes, so that a caller that keeps its buffer serialises without allocating. Returns
 * the text's length in bytes, without the terminating NUL: when it is below `capacity`, `out`
 * holds the text and a NUL; otherwise `out` is left alone and the caller calls again with at
 * least that length plus one byte. Returns 0 (no action JSON is empty) for a null action, and when
 * serialising fails, after logging what mavlen_action_json_serialize logs. `out` may be null when
 * `capacity` is 0. */
MAVLEN_EXPORT size_t mavlen_action_json_serialize_into(const MAVLEN_Action* action, char* out,
                                                       size_t capacity);

/* Parses action JSON. On failure logs "Unable to deserialize \"{json}\" to action: {error}" and
 * returns null. */
MAVLEN_EXPORT MAVLEN_Action* mavlen_action_json_deserialize(const char* json);

/* The status code the action sets for a response with status `response_status_code` (0 before
 * any response exists); 0 means "leave the status alone". Marks the supplying rule as applied.
 * 0 for a null action. */
MAVLEN_EXPORT uint16_t mavlen_action_get_status_code(MAVLEN_Action* action,
                                                     uint16_t response_status_code);

MAVLEN_EXPORT void mavlen_action_drop(MAVLEN_Action* action);

/* ---- Response filters --------------------------------------------------------------------- */

/* Applies the action's header filters that hold for a response with `response_status_code` (0:
 * no response yet; a filter without status list always holds) to `headers`, in order, and marks
 * their rules applied. Filters add (append), remove (every header of the name), replace (every
 * header of the name, in place) or override (replace, or append when none); names compare byte
 * for byte. With `add_rule_ids`, "X-Mavlen-RuleIds" is appended last with the action's rule ids
 * joined by ";". `headers` is read from its first node (nodes whose texts are not UTF-8 are
 * skipped and logged) and stays the caller's; the result is a new list (last-first, see
 * MAVLEN_HeaderMap), which the caller releases too. For a null action `headers` itself is
 * returned. */
MAVLEN_EXPORT MAVLEN_HeaderMap* mavlen_action_header_filter_filter(MAVLEN_Action* action,
                                                                   MAVLEN_HeaderMap* headers,
                                                                   uint16_t response_status_code,
                                                                   bool add_rule_ids);

/* Receives one header field: `name_len` bytes at `name` and `value_len` bytes at `value` (not
 * necessarily NUL-terminated, holding no NUL byte), valid during the call only. */
typedef void (*MAVLEN_HeaderVisitor)(const char* name, size_t name_len, const char* value,
                                     size_t value_len, void* user_data);

/* The same filtering as mavlen_action_header_filter_filter, without a list handed out: `visit` is
 * called, with `user_data`, for each field of the list that function would return, in that
 * list's order (last-first), and nothing is allocated for the caller. Rules are marked applied
 * and records logged exactly as there. `headers` is only read. For a null action each node of
 * `headers` whose name and value are not null is visited as it is, in list order. A null `visit`
 * visits nothing (the filters still apply). `visit` must not call this function again on the same
 * thread. */
MAVLEN_EXPORT void mavlen_action_header_filter_visit(MAVLEN_Action* action,
                                                     const MAVLEN_HeaderMap* headers,
                                                     uint16_t response_status_code,
                                                     bool add_rule_ids, MAVLEN_HeaderVisitor visit,
                                                     void* user_data);

/* Starts the body filter of a response with `response_status_code`: the action's body filters
 * that hold for that status (their rules are marked applied). Null when none is usable or the
 * action is null. The filter is independent of the action afterwards; release it with
 * mavlen_action_body_filter_close or mavlen_action_body_filter_drop. */
MAVLEN_EXPORT MAVLEN_FilterBodyAction* mavlen_action_body_filter_create(
    MAVLEN_Action* action, uint16_t response_status_code);

/* Feeds the next chunk of the body and returns the output available now (data null, length 0
 * when there is none yet); the caller releases the returned bytes. The chunk's bytes are taken
 * over and released by the engine: the caller must not use them afterwards.
 *
 * Streaming contract: the concatenated outputs, close included, do not depend on where the body
 * was cut into chunks. An incomplete UTF-8 character at the end of a chunk is held until the next
 * one. A chunk that is not UTF-8 otherwise is not filtered: it is returned unchanged, preceded by
 * whatever the filter held back (unchanged too), so that no byte changes place; filtering goes on
 * with the next chunk. A filter holds back at most 16 MiB: past that it writes out what it holds
 * unchanged (logged once as a warning) and streams on.
 *
 * With a null filter the chunk is not taken over and a copy of it is returned. */
MAVLEN_EXPORT MAVLEN_Buffer mavlen_action_body_filter_filter(MAVLEN_FilterBodyAction* filter,
                                                             MAVLEN_Buffer chunk);

/* Ends the body: returns everything the filter still holds back (data null, length 0 when
 * nothing) and releases the filter. Null filter: an empty buffer. */
MAVLEN_EXPORT MAVLEN_Buffer mavlen_action_body_filter_close(MAVLEN_FilterBodyAction* filter);

/* Releases a filter that will not be closed (what it holds back is lost). */
MAVLEN_EXPORT void mavlen_action_body_filter_drop(MAVLEN_FilterBodyAction* filter);

/* ---- API ---------------------------------------------------------------------------------- */

/* The version of the rules format this engine reads ("2.0.0"), as malloc'd text. */
MAVLEN_EXPORT char* mavlen_api_get_rule_api_version(void);

/* Parses a rules message. Null for null text; on text that does not parse logs the parse
 * error's own text and returns null. The handle is consumed by mavlen_router_create. */
MAVLEN_EXPORT MAVLEN_RulesMessage* mavlen_api_create_rules_message_from_json(const char* json);

/* Releases a rules message that was not handed to mavlen_router_create (a host that only wants
 * to know whether a rules text reads). */
MAVLEN_EXPORT void mavlen_api_rules_message_drop(MAVLEN_RulesMessage* message);

/* The request log entry JSON of a served request, as malloc'd text:
 *   {"code":301,"to":"/new","time":1700000000000,"proxy":"mavlen-agent/2.2.6",
 *    "ips":["10.0.0.1","1.1.1.1"],"from":{"ruleIds":["r1"],"url":"/old","method":"GET",
 *    "scheme":"https","host":"example.com","referer":null,"userAgent":"curl/8","contentType":null}}
 * `to` and `contentType` come from the response headers (Location, Content-Type), `referer`,
 * `userAgent` and the X-Forwarded-For addresses after `client_ip` from the request; names match in
 * any case. `ruleIds` is null without an action, the action's rule ids before anything of it was
 * applied, the applied rules afterwards. A null or non-UTF-8 `proxy_name` or `client_ip` counts as
 * empty text. Nothing given is consumed. Null when the request is null or serialising fails. */
MAVLEN_EXPORT char* mavlen_api_create_log_in_json(const MAVLEN_Request* request,
                                                  uint16_t response_status_code,
                                                  const MAVLEN_HeaderMap* response_headers,
                                                  const MAVLEN_Action* action,
                                                  const char* proxy_name, uint64_t time_ms,
                                                  const char* client_ip);

/* The text mavlen_api_create_log_in_json would return for the same arguments, written into the
 * caller's buffer `out` of `capacity` bytes, so that a caller that keeps its buffer builds entries
 * without allocating. Returns the text's length in bytes, without the terminating NUL: when it is
 * below `capacity`, `out` holds the text and a NUL; otherwise `out` is left alone and the caller
 * calls again with at least that length plus one byte. Returns 0 (no entry is empty) when the
 * request is null and when serialising fails, after logging what mavlen_api_create_log_in_json
 * logs. `out` may be null when `capacity` is 0. Nothing given is consumed. */
MAVLEN_EXPORT size_t mavlen_api_create_log_in_json_into(
    const MAVLEN_Request* request, uint16_t response_status_code,
    const MAVLEN_HeaderMap* response_headers, const MAVLEN_Action* action, const char* proxy_name,
    uint64_t time_ms, const char* client_ip, char* out, size_t capacity);

/* ---- Traces and impact analyses --------------------------------------------------------- */

/* Every decision the router took for `request` (only read; re-normalised with the router's
 * configuration) and the action as it grew rule by rule. Null when router or request is null.
 * The trace stays valid after the router and the request are dropped; release it with
 * mavlen_api_trace_serialize_and_drop. Same threading rule as mavlen_router_match_action. */
MAVLEN_EXPORT MAVLEN_RouterTrace* mavlen_router_trace(MAVLEN_Router_Rule* router,
                                                      const MAVLEN_Request* request);

/* What `impact`'s change set would change: for each example that makes a valid HTTP request, the
 * traces of the router as it is, of a copy with the change set applied, and of a router holding
 * only the new and updated rules. The router's rules are not changed; the impact is only read.
 * Null when router or impact is null. Release the result with
 * mavlen_api_impact_result_serialize_and_drop. Costs one copy of the router during the call. */
MAVLEN_EXPORT MAVLEN_Vec_ImpactResultItem* mavlen_router_impact(MAVLEN_Router_Rule* router,
                                                                const MAVLEN_Impact* impact);

/* The trace's JSON as malloc'd text:
 *   {"match_traces":[{"matched":true,"executed":true,"count":0,"type":"host_regex",
 *    "children":[]},...],"action_traces":[{"action":{...},"rule":{...}},...]}
 * Consumes the trace in every case. Null for a null trace or when serialising fails. */
MAVLEN_EXPORT char* mavlen_api_trace_serialize_and_drop(MAVLEN_RouterTrace* trace);

/* Parses an impact question:
 *   {"change_set":{"new":[rules],"update":[rules],"delete":["id",...]},
 *    "examples":[{"url":"https://example.org/a","method":"GET","headers":[{"name":"N",
 *    "value":"V"}],"response_status_code":200,"must_match":false}]}
 * Null for null text; on text that does not parse logs the parse error's own text and returns
 * null. Release it with mavlen_api_impact_drop. */
MAVLEN_EXPORT MAVLEN_Impact* mavlen_api_impact_deserialize(const char* json);

/* Releases an impact question. */
MAVLEN_EXPORT void mavlen_api_impact_drop(MAVLEN_Impact* impact);

/* The impact results' JSON as malloc'd text: an array of {"example":{...},"trace_unique":trace,
 * "trace_before_update":trace,"trace_after_update":trace}. Consumes the list in every case. Null
 * for a null list or when serialising fails. */
MAVLEN_EXPORT char* mavlen_api_impact_result_serialize_and_drop(
    MAVLEN_Vec_ImpactResultItem* result);

/* ---- Logging ------------------------------------------------------------------------------ */

/* Receives one engine log record: `text` is "{LEVEL} - {message}" (LEVEL one of ERROR, WARN,
 * INFO, DEBUG, TRACE), malloc'd, and belongs to the callback, which releases it with free.
 * `level`: 1 error, 2 warning, 3 info, 4 debug, 5 trace. May be called from any thread. */
typedef void (*MAVLEN_LogCallback)(char* text, void* user_data, int16_t level);

/* Stores the callback and its user data, replacing earlier ones. The first call installs the
 * engine's process-wide log sink (records of every level pass); later calls only replace the
 * callback. Records are dropped while no callback is stored. */
MAVLEN_EXPORT void mavlen_set_log_callback(MAVLEN_LogCallback callback, void* user_data);

/* ---- Errors reported to the caller -------------------------------------------------------- */

/* The functions above report a failure only through the log callback. These let the caller learn
 * why, and decide itself what to log:
 *
 *   char* error = NULL;
 *   MAVLEN_RulesMessage* rules = mavlen_api_parse_rules_message(rules_json, &error);
 *   if (rules == NULL) { report(error); free(error); return; }
 *   MAVLEN_Router_Rule* router = mavlen_router_create(config_json, rules, 1000);
 *   if (!mavlen_router_ok(router)) {
 *     error = mavlen_router_error(router);
 *     report(error);
 *     free(error);
 *   }
 */

/* Parses a rules message as mavlen_api_create_rules_message_from_json does, but logs nothing: on
 * failure returns null and, when `error` is not null, stores there the reason as malloc'd text
 * (the reader's message, with the path of the offending value such as
 * "hydra:member[1].rank: ..."; "no text" for null; the offset of the first invalid byte for text
 * that is not UTF-8). On success stores null in `error`. The caller frees the text. */
MAVLEN_EXPORT MAVLEN_RulesMessage* mavlen_api_parse_rules_message(const char* json, char** error);

/* Whether `router` was built from what mavlen_router_create was given: false when its
 * configuration text was not read (the default configuration is in use) or building failed (the
 * router holds no rules), and for a null router. */
MAVLEN_EXPORT bool mavlen_router_ok(const MAVLEN_Router_Rule* router);

/* Why mavlen_router_ok is false, as malloc'd text ("router config: " followed by the reader's
 * message, for example); null when it is true or the router is null. The caller frees the text. */
MAVLEN_EXPORT char* mavlen_router_error(const MAVLEN_Router_Rule* router);

#ifdef __cplusplus
}
#endif

#endif /* MAVLEN_MAVLEN_H_ */
