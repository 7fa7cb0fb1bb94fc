/*
 * mavlen.h - the rule engine's C interface.
 *
 * The engine is reached only through the functions and records declared here. Every engine
 * object is an opaque handle with exactly one holder at a time. Memory handed across this
 * interface, in either direction, is allocated with malloc and released by the receiver with
 * free. Every function accepts null handles and then does nothing or returns its null result.
 */
#ifndef MAVLEN_MAVLEN_H_
#define MAVLEN_MAVLEN_H_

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

/* ---- API ---------------------------------------------------------------------------------- */

/* The version of the rules format this engine reads ("2.0.0"), as newly malloc'd text that
 * the caller releases with free. Null only if allocation failed. */
MAVLEN_EXPORT char* mavlen_api_get_rule_api_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MAVLEN_MAVLEN_H_ */
