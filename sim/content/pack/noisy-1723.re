sarnel-noisy
