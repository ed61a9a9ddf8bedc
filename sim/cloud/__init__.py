# The stand-in cloud: TLS listeners with chosen chains and TLS ranges, and an
# HTTP CONNECT proxy fixture. Standard library only.
