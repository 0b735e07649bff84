# A data set with missing values, as R writes it and as R fits it: the
# reference for polyfit --missing omit, reading the columns by name.
#
#   Rscript scripts/r_missing.R [OUTDIR]      (default tests/fixtures/r)
#
# Writes OUTDIR/airquality.csv, R's airquality by write.csv: its header row and
# row names quoted, NA where a value is missing (Ozone 37 times, Solar.R 7).
# And OUTDIR/airquality.lm, the fit of Ozone on Temp by lm, whose default
# na.action (na.omit) leaves out the rows where either is NA but keeps those
# missing only Solar.R:
#
#   # R version ...
#   points N                 the rows fitted
#   omitted N                the rows left out
#   c K VALUE                coefficient of x^K
#   se K VALUE               its standard error
#   sigma VALUE              residual standard error
#   r_squared VALUE
#   df N                     residual degrees of freedom
#
# Every number with %.17g, so that it reads back as the double R computed.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/fixtures/r"

write.csv(airquality, file.path(outdir, "airquality.csv"))

fit <- lm(Ozone ~ Temp, data = airquality)
s <- summary(fit)
g <- function(v) sprintf("%.17g", v)
lines <- c(paste("#", R.version.string),
           paste("points", nobs(fit)),
           paste("omitted", length(fit$na.action)))
co <- coef(s)
for (k in seq_len(nrow(co))) {
  lines <- c(lines, paste("c", k - 1, g(co[k, 1])), paste("se", k - 1, g(co[k, 2])))
}
lines <- c(lines, paste("sigma", g(s$sigma)), paste("r_squared", g(s$r.squared)), paste("df", fit$df.residual))
writeLines(lines, file.path(outdir, "airquality.lm"))
