library(testthat)
library(Zendrel)

test_check("Zendrel")
