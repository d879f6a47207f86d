// command line of the program
