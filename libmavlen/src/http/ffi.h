#pragma once

// The record behind the interface's MAVLEN_Request handle, shared by the operations that read
// requests (router matching, traces, log entries).

#include "http/request.h"
#include "mavlen/mavlen.h"

struct MAVLEN_Request {
  mavlen::http::Request request;
};
