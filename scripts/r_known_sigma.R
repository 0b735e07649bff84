# Values at new x with intervals for a known standard deviation sigma, as R's
# predict.lm(fit, newdata, se.fit = TRUE, scale = sigma, df = Inf, interval =
# ...) gives them: references for Predict's scale and polyfit --scale.
#
#   Rscript scripts/r_known_sigma.R [DIR]      (default tests/fixtures/r)
#
# Reads DIR/NAME.txt (written by scripts/r_reference.R, or by this script for
# the cases of its own) and writes DIR/NAME.known_sigma:
#
#   # R version ...
#   order K
#   scale SIGMA              the known sigma of an observation of weight 1
#   p LEVEL X FIT SE CLWR CUPR PLWR PUPR
#
# one p line per level and new x: the fit, its standard error sigma sqrt(ip),
# the confidence interval FIT -+ z SE and the prediction interval FIT -+ z
# sqrt(SE^2 + sigma^2 / w) for a new observation of weight w = 1, z the
# normal quantile (df = Inf). The new x are those of r_reference.R's
# predictions: inside the data and far outside.
#
# The cases: cars (order 2) and loblolly_ivw (order 2, weighted) with a
# sigma unlike their residual one, and women_three, the first three points
# of women fitted by a parabola: no degree of freedom left, where only a
# known sigma gives an interval. Its NAME.txt is written here.

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "tests/fixtures/r"

number <- function(v) sprintf("%.17g", v)
levels <- c(0.5, 0.95, 0.99)

prediction_points <- function(x) {
  neighbours <- sort(unique(x))
  i <- max(1, length(neighbours) %/% 3)
  span <- max(x) - min(x)
  sort(c(min(x) - 3 * span, min(x), (neighbours[i] + neighbours[i + 1]) / 2, (min(x) + max(x)) / 2, max(x),
         max(x) + 10 * span))
}

read_case <- function(name) read.table(file.path(dir, paste0(name, ".txt")), header = TRUE)

write_known_sigma <- function(name, data, order, scale) {
  terms <- c("x", if (order >= 2) sprintf("I(x^%d)", 2:order))
  formula <- as.formula(paste("y ~", paste(terms, collapse = " + ")))
  fit <- if ("weight" %in% names(data)) lm(formula, data, weights = weight) else lm(formula, data)
  stopifnot(!any(is.na(coef(fit))))
  newdata <- data.frame(x = prediction_points(data$x))
  at <- predict(fit, newdata, se.fit = TRUE, scale = scale, df = Inf)
  lines <- c(paste("#", R.version.string), sprintf("order %d", order), sprintf("scale %s", number(scale)))
  for (level in levels) {
    confidence <- predict(fit, newdata, interval = "confidence", level = level, scale = scale, df = Inf)
    prediction <- suppressWarnings(predict(fit, newdata, interval = "prediction", level = level, scale = scale,
                                           df = Inf))
    lines <- c(lines, sprintf("p %s %s %s %s %s %s %s %s", format(level), number(newdata$x), number(at$fit),
                              number(at$se.fit), number(confidence[, "lwr"]), number(confidence[, "upr"]),
                              number(prediction[, "lwr"]), number(prediction[, "upr"])))
  }
  writeLines(lines, file.path(dir, paste0(name, ".known_sigma")))
}

women_three <- read_case("women")[1:3, ]
writeLines(c("x y", sprintf("%s %s", number(women_three$x), number(women_three$y))),
           file.path(dir, "women_three.txt"))

write_known_sigma("cars", read_case("cars"), 2, 12.5)
write_known_sigma("loblolly_ivw", read_case("loblolly_ivw"), 2, 0.75)
write_known_sigma("women_three", women_three, 2, 0.5)
