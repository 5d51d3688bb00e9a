/*
 * Runs the outline self-crossing checks on each fuzz input; a disagreement throws, ending the run.
 */
#include "fuzz/fuzz_entry_points.h"

QUORIN_FUZZ_HARNESS(quorin::fuzzing::CheckCrossing)
