/*
 * Throws Panic with the given text, so panic never returns normally.
 */
#include "engine/common/panic.h"

namespace vantrel {

void panic(std::string text) { throw Panic(text); }

}  // namespace vantrel
