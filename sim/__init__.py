# Local stand-ins of the systems the sensor talks to, for tests and `make run`.
