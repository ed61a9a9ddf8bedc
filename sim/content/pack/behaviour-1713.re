sarnel-judged
