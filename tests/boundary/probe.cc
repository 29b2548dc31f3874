// Includes the one header its target names, as a host's own file would.
#include TESSARY_PROBE_HEADER
