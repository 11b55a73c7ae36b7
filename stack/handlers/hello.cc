// OP_HELLO: the liveness probe of registration and of the fork handlers.
// Nothing to decode or perform: the answer is the proof of life.
#include "stack/handlers/handlers.h"

namespace stackd {

void handle_hello(Server &, Call &call) { call.answer(0); }

}  // namespace stackd
