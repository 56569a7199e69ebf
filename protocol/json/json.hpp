// The JSON layer: reader, buffered value, value tree, writers, messages and
// the record framework. Include this one header.
#pragma once

#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/record.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
