^/tmp/sarnel-demo/noisy$
