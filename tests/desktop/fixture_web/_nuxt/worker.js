self.__worker = 1
