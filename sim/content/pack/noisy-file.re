^/tmp/sarnel-demo/noisy-files/
