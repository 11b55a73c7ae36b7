// One handler per request opcode; the table in table.cc names them.
#ifndef STACK_HANDLERS_HANDLERS_H
#define STACK_HANDLERS_HANDLERS_H

#include "stack/server.h"

namespace stackd {

void handle_hello(Server &server, Call &call);

}  // namespace stackd

#endif
