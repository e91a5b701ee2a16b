// Windows realisation: to be written.
