(?i)curl[^|]*\|\s*(ba)?sh
base64 +(-d|--decode)
nc +-e
