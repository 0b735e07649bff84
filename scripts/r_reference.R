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

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/fixtures/r"
dir.create(outdir, recursive = TRUE, showWarnings = FALSE)

number <- function(v) sprintf("%.17g", v)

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
