(?:--password[= ]|password=)(\S+)
