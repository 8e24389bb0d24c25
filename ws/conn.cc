// Placeholder until the connection lands.
