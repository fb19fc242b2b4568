// Counts heap allocations of the whole test program, so that a test can prove a path makes none.
#pragma once

long HeapAllocationCount();
