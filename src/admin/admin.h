// Account and rights operations: the shared acknowledged exchange, and the
// tests of the rights replies (pure functions of the reply's bytes and length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lists/lists.h"

// MSG_RIGHTS_CONTROL answering an assignment, echoing requestName (30 bytes)
// at bytes 21-50; gives the status byte 20.
bool ReadRightsControlReply(const uint8_t *reply, size_t length, const uint8_t *requestName,
                            uint8_t *status);

// Long-form MSG_RIGHTS_TABLE echoing requestName at bytes 20-49: the count of
// whole 10-byte entries from byte 50, or with no entry the status byte 50.
bool ReadRightsTableReply(const uint8_t *reply, size_t length, const uint8_t *requestName,
                          ListReply *table);

// Runs the exchange of the request built in RequestBuffer and applies the
// acknowledgement test (MSG_ACK naming operation). Records the outcome and
// returns 1 or 0.
int32_t ExchangeAcknowledged(size_t length, uint8_t operation);
