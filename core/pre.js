// Runs inside createKorvexCore before the module starts: nothing here yet.
