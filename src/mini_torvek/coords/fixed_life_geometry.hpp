#pragma once
// The measured gathering table as the scene `gather.fixed` of the prepared
// route pool: every clicked or scrolled control of the gathering navigation
// batches, the gathering pointer parking place, and per node the calculated
// travel button and requirement reading region of its travel detail.

namespace mini_torvek {

class RouteCompiler;

// Declares and adds `gather.fixed` on a PC 70 canvas of a fixed 16:9 size;
// otherwise adds nothing. A control missing from the action paths or a
// malformed point stops the compilation.
void compile_fixed_life(RouteCompiler& compiler);

}  // namespace mini_torvek
