/* A stand-in for the query engine's FIPS provider module: a shared object
 * the package check accepts as one. */
int fake_fips_provider_version(void) { return 3; }
