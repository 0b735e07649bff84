# Weighted and unweighted polynomial fits of R's own example data sets by lm,
# as references computed by other software than ours.
#
#   Rscript scripts/r_reference.R [OUTDIR]      (default tests/fixtures/r)
#
# For each case NAME it writes OUTDIR/NAME.txt, a line of column names ("x y"
# or "x y weight") and then the points, every number with %.17g so that it
# reads back as the very double R fitted; and OUTDIR/NAME.lm:
#
#   # R version ...          the R that computed it
#   order K
#   c K VALUE                coefficient of x^K
#   se K VALUE               its standard error
#   dropped K                instead of c and se, when lm found x^K aliased
#   sigma VALUE              residual standard error, sqrt(sum w r^2 / df)
#   r_squared VALUE
#   df N                     residual degrees of freedom
#
# The model is lm(y ~ x + I(x^2) + ...) in raw powers of x, not poly(): the
# point is what R does with the columns as given, dropping the ones its
# pivoting QR (tolerance 1e-7) finds collinear. R forms those columns in
# floating point (x^2 as x * x, higher powers with pow()), so on
# ill-conditioned cases lm's numbers are a reference to some digits only,
# not the exact solution.
#
# The two weighted cases use weights that come with the data:
#   chickweight_means  mean body weight of the chicks at each day of
#                      ChickWeight, weighted by how many chicks were weighed
#                      that day (50 at first, 45 at the end);
#   loblolly_ivw       mean height of the 14 Loblolly pine seeds at each age,
#                      weighted by the inverse of the variance of that mean
#                      (14 / var(height)): 86 per ft^2 at 3 years, 2.7 at 25.
#
# Predictions. For every case where lm kept all the terms (all but airmiles,
# whose x^3 it drops: a prediction from a fit with an aliased column is R's
# choice of a zero coefficient, not a least-squares fact) it also writes
# OUTDIR/NAME.predict, what predict.lm says of the fit at a few x:
#
#   # R version ...
#   order K
#   df N                     residual degrees of freedom, those of the t quantiles
#   sigma VALUE              residual standard error of the fit
#   p LEVEL X FIT SE CONF_LWR CONF_UPR PRED_LWR PRED_UPR
#
# one p line per level (0.5, 0.95, 0.99, written as these short decimals) and
# x: 3 spans below the smallest x, the smallest x, a point halfway between two
# neighbouring data x, the middle of the range, the largest x and 10 spans
# above it. FIT and SE are predict(fit, newdata, se.fit = TRUE); the intervals
# are interval = "confidence" (FIT -+ t SE) and interval = "prediction" (FIT
# -+ t sqrt(SE^2 + sigma^2)), t the (1 + LEVEL) / 2 quantile of Student's t
# with df degrees of freedom. For the weighted cases a prediction is of a new
# point of weight 1: R warns that it assumes so, and we silence the warning
# because that is the convention we want to compare with.
#
# Held terms. A few cases fit the polynomial with the coefficients of some
# powers of x held at given values and only the others free, and write
# OUTDIR/NAME.fixed (NAME.txt holds the data):
#
#   # R version ...
#   order K
#   fix K VALUE              one line per held power
#   c K VALUE                every power 0..K, the held ones as given
#   se K VALUE               0 for the held ones
#   sigma VALUE              sqrt(sum w r^2 / df)
#   r_squared VALUE          summary(fit)$r.squared, see below
#   df N                     points less free terms
#
# A held intercept of 0 is lm(y ~ 0 + ...); a held nonzero value V of x^K
# enters as offset(V * x^K), and a held 0 of a higher power just leaves the
# column out. The cases: cars order 1 and women order 2 through the origin,
# faithful order 2 with its slope held at 0.15 (the free fit says 0.1506),
# and loblolly_ivw order 2 through the origin, weighted.
#
# R's r_squared (summary.lm, R 4.2.2) is MSS / (MSS + RSS), RSS = sum w r^2
# and MSS computed from lm's fitted values f, which include the offset:
# sum w (f - fbar)^2, fbar = sum w f / sum w, when the model has an
# intercept, and sum w f^2 when it has none. Since the residuals are
# orthogonal to the free columns, through the origin with no offset that is
# 1 - RSS / sum w y^2, the uncentered total; with a free intercept and no
# offset the usual 1 - RSS / sum w (y - ybar)^2. With an offset it is
# neither the R squared of y nor that of y - offset: MSS + RSS is
# sum w (y - ybar)^2 - 2 sum w offset r. It is the share of the scatter of the
# whole fitted polynomial, held terms included, about its mean.
#
# Summaries. For a few cases it also writes OUTDIR/NAME.summary (NAME.fixed_summary
# for a fit with held terms, as in NAME.fixed; NAME.huber_summary or
# NAME.bisquare_summary for a robust one), what summary.lm, logLik, AIC, BIC,
# residuals and hatvalues say of the same fit:
#
#   # R version ...
#   order K
#   fix K VALUE              the held powers, as in NAME.fixed
#   t K VALUE                t value of x^K (NaN for a held one, an offset to R)
#   p K VALUE                its Pr(>|t|)
#   adj_r_squared VALUE
#   f VALUE DF1 DF2 P        summary(fit)$fstatistic and pf's upper tail
#   loglik VALUE DF          logLik(fit) and its df
#   aic VALUE
#   bic VALUE
#   point I FITTED RESIDUAL HAT    each point, 0-based: fitted(fit),
#                            residuals(fit) (y - fitted), hatvalues(fit)
#
# A robust summary holds instead, from summary.rlm (method "XtX") of the
# rlm stopped by FitRobust's own rule, acc = 1e-10 and maxit = 100, so that
# both stand at the same iterate (MASS's version on the first line):
#
#   c K VALUE                the coefficient
#   rse K VALUE              its Std. Error
#   t K VALUE                its t value
#   scale VALUE              rlm's s

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/fixtures/r"
dir.create(outdir, recursive = TRUE, showWarnings = FALSE)

number <- function(v) sprintf("%.17g", v)

levels <- c(0.5, 0.95, 0.99)

prediction_points <- function(x) {
  neighbours <- sort(unique(x))
  i <- max(1, length(neighbours) %/% 3)
  span <- max(x) - min(x)
  sort(c(min(x) - 3 * span, min(x), (neighbours[i] + neighbours[i + 1]) / 2, (min(x) + max(x)) / 2, max(x),
         max(x) + 10 * span))
}

write_predict <- function(name, x, fit, s, order) {
  newdata <- data.frame(x = prediction_points(x))
  at <- predict(fit, newdata, se.fit = TRUE)
  lines <- c(paste("#", R.version.string), sprintf("order %d", order), sprintf("df %d", fit$df.residual),
             sprintf("sigma %s", number(s$sigma)))
  for (level in levels) {
    confidence <- predict(fit, newdata, interval = "confidence", level = level)
    # A weighted fit predicts a new point of weight 1, as it warns.
    prediction <- suppressWarnings(predict(fit, newdata, interval = "prediction", level = level))
    lines <- c(lines, sprintf("p %s %s %s %s %s %s %s %s", format(level), number(newdata$x), number(at$fit),
                              number(at$se.fit), number(confidence[, "lwr"]), number(confidence[, "upr"]),
                              number(prediction[, "lwr"]), number(prediction[, "upr"])))
  }
  writeLines(lines, file.path(outdir, paste0(name, ".predict")))
}

power_term <- function(k) if (k == 1) "x" else sprintf("I(x^%d)", k)

# held: values named by their power, e.g. c("0" = 0) or c("1" = 0.15).
write_fixed <- function(name, x, y, order, held, w = NULL) {
  held_powers <- as.integer(names(held))
  free <- setdiff(0:order, held_powers)
  offsets <- sapply(held_powers[held != 0], function(k)
    sprintf("offset(%s * %s)", number(held[[as.character(k)]]), if (k == 1) "x" else sprintf("x^%d", k)))
  terms <- c(if (!(0 %in% free)) "0", sapply(setdiff(free, 0), power_term), unlist(offsets))
  model <- as.formula(paste("y ~", paste(terms, collapse = " + ")))
  data <- data.frame(x = x, y = y)
  fit <- if (is.null(w)) lm(model, data) else lm(model, data, weights = w)
  stopifnot(!any(is.na(coef(fit))))
  s <- summary(fit)
  table <- coef(s)
  lines <- c(paste("#", R.version.string), sprintf("order %d", order))
  for (k in held_powers) lines <- c(lines, sprintf("fix %d %s", k, number(held[[as.character(k)]])))
  row <- function(k) if (k == 0) "(Intercept)" else power_term(k)
  for (k in 0:order)
    lines <- c(lines, sprintf("c %d %s", k, number(if (k %in% free) table[row(k), "Estimate"] else held[[as.character(k)]])))
  for (k in 0:order)
    lines <- c(lines, sprintf("se %d %s", k, number(if (k %in% free) table[row(k), "Std. Error"] else 0)))
  lines <- c(lines, sprintf("sigma %s", number(s$sigma)), sprintf("r_squared %s", number(s$r.squared)),
             sprintf("df %d", fit$df.residual))
  writeLines(lines, file.path(outdir, paste0(name, ".fixed")))
  cat(sprintf("%-18s %4d points, order %2d, held %s: %s\n", name, length(x), order,
              paste(names(held), held, sep = "=", collapse = " "), deparse(model)))
}

write_case <- function(name, x, y, order, w = NULL) {
  columns <- if (is.null(w)) list(x, y) else list(x, y, w)
  rows <- do.call(paste, lapply(columns, number))
  writeLines(c(if (is.null(w)) "x y" else "x y weight", rows), file.path(outdir, paste0(name, ".txt")))

  terms <- c("x", if (order >= 2) sprintf("I(x^%d)", 2:order))
  model <- as.formula(paste("y ~", paste(terms, collapse = " + ")))
  data <- data.frame(x = x, y = y)
  fit <- if (is.null(w)) lm(model, data) else lm(model, data, weights = w)
  s <- summary(fit)
  estimates <- coef(fit)  # NA where aliased
  table <- coef(s)  # rows only for the terms kept
  lines <- c(paste("#", R.version.string), sprintf("order %d", order))
  for (k in 0:order) {
    if (is.na(estimates[k + 1])) {
      lines <- c(lines, sprintf("dropped %d", k))
    } else {
      term <- names(estimates)[k + 1]
      lines <- c(lines, sprintf("c %d %s", k, number(table[term, "Estimate"])),
                 sprintf("se %d %s", k, number(table[term, "Std. Error"])))
    }
  }
  lines <- c(lines, sprintf("sigma %s", number(s$sigma)), sprintf("r_squared %s", number(s$r.squared)),
             sprintf("df %d", fit$df.residual))
  writeLines(lines, file.path(outdir, paste0(name, ".lm")))
  dropped <- sum(is.na(estimates))
  if (dropped == 0) write_predict(name, x, fit, s, order)
  cat(sprintf("%-18s %4d points, order %2d, %s\n", name, length(x), order,
              if (dropped == 0) "no term dropped" else paste("dropped", paste(which(is.na(estimates)) - 1, collapse = " "))))
}

write_case("cars", cars$speed, cars$dist, 2)
write_case("women", women$height, women$weight, 3)
write_case("pressure", pressure$temperature, pressure$pressure, 4)
write_case("faithful", faithful$waiting, faithful$eruptions, 2)
write_case("co2", as.numeric(time(co2)), as.numeric(co2), 3)
write_case("airmiles", as.numeric(time(airmiles)), as.numeric(airmiles), 3)

days <- sort(unique(ChickWeight$Time))
write_case("chickweight_means", days,
           sapply(days, function(d) mean(ChickWeight$weight[ChickWeight$Time == d])), 2,
           w = sapply(days, function(d) sum(ChickWeight$Time == d)))

ages <- sort(unique(Loblolly$age))
heights <- lapply(ages, function(a) Loblolly$height[Loblolly$age == a])
write_case("loblolly_ivw", ages, sapply(heights, mean), 2,
           w = sapply(heights, function(h) length(h) / var(h)))

write_fixed("cars", cars$speed, cars$dist, 1, c("0" = 0))
write_fixed("women", women$height, women$weight, 2, c("0" = 0))
write_fixed("faithful", faithful$waiting, faithful$eruptions, 2, c("1" = 0.15))
write_fixed("loblolly_ivw", ages, sapply(heights, mean), 2, c("0" = 0),
            w = sapply(heights, function(h) length(h) / var(h)))

summary_header <- function(order, held = NULL) {
  lines <- c(paste("#", R.version.string), sprintf("order %d", order))
  for (k in as.integer(names(held))) lines <- c(lines, sprintf("fix %d %s", k, number(held[[as.character(k)]])))
  lines
}

# fit: an lm in raw powers of x, held: the powers it holds, named as in write_fixed.
write_summary <- function(file, fit, order, held = NULL) {
  s <- summary(fit)
  table <- coef(s)
  free <- setdiff(0:order, as.integer(names(held)))
  row <- function(k) if (k == 0) "(Intercept)" else power_term(k)
  lines <- summary_header(order, held)
  for (k in 0:order) lines <- c(lines, sprintf("t %d %s", k, if (k %in% free) number(table[row(k), "t value"]) else "NaN"))
  for (k in 0:order) lines <- c(lines, sprintf("p %d %s", k, if (k %in% free) number(table[row(k), "Pr(>|t|)"]) else "NaN"))
  f <- s$fstatistic
  ll <- logLik(fit)
  lines <- c(lines, sprintf("adj_r_squared %s", number(s$adj.r.squared)),
             sprintf("f %s %d %d %s", number(f[["value"]]), as.integer(f[["numdf"]]), as.integer(f[["dendf"]]),
                     number(pf(f[["value"]], f[["numdf"]], f[["dendf"]], lower.tail = FALSE))),
             sprintf("loglik %s %d", number(as.numeric(ll)), as.integer(attr(ll, "df"))),
             sprintf("aic %s", number(AIC(fit))), sprintf("bic %s", number(BIC(fit))))
  lines <- c(lines, sprintf("point %d %s %s %s", seq_along(fitted(fit)) - 1L, number(fitted(fit)),
                            number(residuals(fit)), number(hatvalues(fit))))
  writeLines(lines, file.path(outdir, file))
}

lm_of <- function(x, y, order, w = NULL, held = NULL) {
  held_powers <- as.integer(names(held))
  free <- setdiff(0:order, held_powers)
  offsets <- sapply(held_powers[held != 0], function(k)
    sprintf("offset(%s * %s)", number(held[[as.character(k)]]), if (k == 1) "x" else sprintf("x^%d", k)))
  terms <- c(if (!(0 %in% free)) "0", sapply(setdiff(free, 0), power_term), unlist(offsets))
  model <- as.formula(paste("y ~", paste(terms, collapse = " + ")))
  data <- data.frame(x = x, y = y)
  if (is.null(w)) lm(model, data) else lm(model, data, weights = w)
}

chick_means <- sapply(days, function(d) mean(ChickWeight$weight[ChickWeight$Time == d]))
chick_counts <- sapply(days, function(d) sum(ChickWeight$Time == d))
loblolly_means <- sapply(heights, mean)
loblolly_weights <- sapply(heights, function(h) length(h) / var(h))

write_summary("cars.summary", lm_of(cars$speed, cars$dist, 2), 2)
write_summary("women.summary", lm_of(women$height, women$weight, 3), 3)
write_summary("faithful.summary", lm_of(faithful$waiting, faithful$eruptions, 2), 2)
write_summary("pressure.summary", lm_of(pressure$temperature, pressure$pressure, 4), 4)
write_summary("co2.summary", lm_of(as.numeric(time(co2)), as.numeric(co2), 3), 3)
write_summary("chickweight_means.summary", lm_of(days, chick_means, 2, w = chick_counts), 2)
write_summary("loblolly_ivw.summary", lm_of(ages, loblolly_means, 2, w = loblolly_weights), 2)
write_summary("cars.fixed_summary", lm_of(cars$speed, cars$dist, 1, held = c("0" = 0)), 1, c("0" = 0))
write_summary("faithful.fixed_summary", lm_of(faithful$waiting, faithful$eruptions, 2, held = c("1" = 0.15)), 2,
              c("1" = 0.15))
write_summary("loblolly_ivw.fixed_summary", lm_of(ages, loblolly_means, 2, w = loblolly_weights, held = c("0" = 0)),
              2, c("0" = 0))

suppressPackageStartupMessages(library(MASS))
write_robust_summary <- function(name, x, y, order, psi_name, w = NULL) {
  terms <- c("x", if (order >= 2) sprintf("I(x^%d)", 2:order))
  model <- as.formula(paste("y ~", paste(terms, collapse = " + ")))
  data <- data.frame(x = x, y = y)
  psi <- if (psi_name == "huber") psi.huber else psi.bisquare
  fit <- if (is.null(w)) {
    rlm(model, data, psi = psi, maxit = 100, acc = 1e-10)
  } else {
    rlm(model, data, weights = w, wt.method = "inv.var", psi = psi, maxit = 100, acc = 1e-10)
  }
  table <- coef(summary(fit))
  lines <- c(paste("#", R.version.string, "MASS", as.character(packageVersion("MASS"))), sprintf("order %d", order))
  for (k in 0:order) lines <- c(lines, sprintf("c %d %s", k, number(table[k + 1, "Value"])))
  for (k in 0:order) lines <- c(lines, sprintf("rse %d %s", k, number(table[k + 1, "Std. Error"])))
  for (k in 0:order) lines <- c(lines, sprintf("t %d %s", k, number(table[k + 1, "t value"])))
  lines <- c(lines, sprintf("scale %s", number(fit$s)))
  writeLines(lines, file.path(outdir, paste0(name, ".", psi_name, "_summary")))
}
write_robust_summary("cars", cars$speed, cars$dist, 1, "huber")
write_robust_summary("women", women$height, women$weight, 2, "bisquare")
write_robust_summary("loblolly_ivw", ages, loblolly_means, 2, "huber", w = loblolly_weights)
